// Network managers on the hosts of a sandbox LAN, one driver process each (netmgr_driver), keep one
// census through starts, announced counts, request cycles, clean shut-downs and kills; a host on two
// LANs with a configured local address takes part on that address's LAN only.
#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sandbox_host.h"

namespace vendrake::lan {
namespace {

// The manager's second in these runs: the 45 and 90 second countdowns take 4.5 and 9 seconds.
constexpr int kShortSecondMs = 100;
// Longer than any await of the driver.
constexpr int kAnswerMs = 40000;

struct TraceEntry {
  std::string source;
  std::string text;
};

// A driver process on one sandbox host, with a registry file and a trace log of its own.
class Machine {
 public:
  Machine(const std::string& lan, int host, int secondMs = kShortSecondMs, const std::string& localIp = "")
      : address_(localIp.empty() ? HostAddress(lan, host) : localIp) {
    QString dir = directory_.path();
    QFile registry(dir + "/vendrake.reg");
    registry.open(QIODevice::WriteOnly);
    std::string text =
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n"
        "\"LogFilesDir\"=\"" +
        dir.toStdString() +
        "\"\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n"
        "\"LOG_LEVEL\"=dword:00000004\r\n";
    if (!localIp.empty()) text += "\"LOCAL_IP_ADDRESS\"=\"" + localIp + "\"\r\n";
    registry.write(text.data(), static_cast<qint64>(text.size()));
    registry.close();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("VENDRAKE_REGISTRY", dir + "/vendrake.reg");
    environment.insert("VENDRAKE_SECOND_MS", QString::number(secondMs));
    process_.setProcessEnvironment(environment);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start("ip", {"netns", "exec", QString::fromStdString(HostNamespace(lan, host)),
                          QString::fromLocal8Bit(std::getenv("VENDRAKE_NETMGR_DRIVER"))});
    ready_ = ReadLine() == "ready";
  }

  ~Machine() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.closeWriteChannel();  // the driver leaves at the end of its input
    if (!process_.waitForFinished(5000)) Kill();
  }

  bool Ready() const { return ready_; }
  const std::string& Address() const { return address_; }

  // Runs one command and returns its answer line.
  std::string Do(const std::string& command) {
    std::string line = command + "\n";
    process_.write(line.data(), static_cast<qint64>(line.size()));
    process_.waitForBytesWritten(kAnswerMs);
    return ReadLine();
  }

  // Ends the machine as a crash would: no shut-down announcement.
  void Kill() {
    process_.kill();
    process_.waitForFinished(5000);
  }

  std::vector<TraceEntry> Trace() const {
    std::vector<TraceEntry> entries;
    QFile file(directory_.path() + "/Vendrake_LOG.txt");
    if (!file.open(QIODevice::ReadOnly)) return entries;
    // Columns: title 16, clock 12, level 7, source 16, then the text; lines end in CR LF.
    while (!file.atEnd()) {
      std::string line = file.readLine().toStdString();
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.size() < 51) continue;
      std::string source = line.substr(35, 16);
      source.erase(source.find_last_not_of(' ') + 1);
      entries.push_back({source, line.substr(51)});
    }
    return entries;
  }

 private:
  std::string ReadLine() {
    QDeadlineTimer deadline(kAnswerMs);
    while (!process_.canReadLine() && !deadline.hasExpired()) {
      if (!process_.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) break;
    }
    if (!process_.canReadLine()) return "(no answer)";
    std::string line = process_.readLine().toStdString();
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }

  QTemporaryDir directory_;
  std::string address_;
  QProcess process_;
  bool ready_ = false;
};

// The position of the first entry at or after from whose text starts with prefix (and, when
// given, whose source is source); entries.size() when there is none.
size_t Find(const std::vector<TraceEntry>& entries, const std::string& prefix, size_t from = 0,
            const std::string* source = nullptr) {
  for (size_t i = from; i < entries.size(); ++i) {
    if (entries[i].text.rfind(prefix, 0) == 0 && (source == nullptr || entries[i].source == *source))
      return i;
  }
  return entries.size();
}

// Checks that the entries hold these texts (as prefixes) in this order.
void ExpectInOrder(const std::vector<TraceEntry>& entries, const std::vector<std::string>& texts) {
  size_t at = 0;
  for (const std::string& text : texts) {
    size_t found = Find(entries, text, at);
    ASSERT_LT(found, entries.size()) << "'" << text << "' missing after entry " << at;
    at = found + 1;
  }
}

// Counter(0) ... Counter(6) of a machine.
std::vector<std::string> Counters(Machine& machine) {
  std::vector<std::string> counters;
  std::string answer = machine.Do("counters");
  if (answer.rfind("ok ", 0) != 0) return counters;
  size_t at = 3;
  for (size_t space; (space = answer.find(' ', at)) != std::string::npos; at = space + 1) {
    counters.push_back(answer.substr(at, space - at));
  }
  counters.push_back(answer.substr(at));
  return counters;
}

size_t FindLast(const std::vector<TraceEntry>& entries, const std::string& prefix) {
  for (size_t i = entries.size(); i-- > 0;) {
    if (entries[i].text.rfind(prefix, 0) == 0) return i;
  }
  return entries.size();
}

TEST(CensusOnLan, ManagerAloneRequestsTheSummaryWaitsRequestsAndHearsItself) {
  Machine alone(Lan(), 1);
  ASSERT_TRUE(alone.Ready());
  EXPECT_EQ(alone.Do("init"), "ok");
  EXPECT_EQ(alone.Do("localip"), "ok " + alone.Address());
  EXPECT_EQ(alone.Do("await-counter 4 1"), "ok");
  // One request sent and answered (with nothing to list), its own request received; Counter(3)
  // shows the countdown.
  auto counters = Counters(alone);
  ASSERT_EQ(counters.size(), 7u);
  EXPECT_EQ(counters[0], "1");
  EXPECT_EQ(counters[1], "1");
  EXPECT_EQ(counters[2], "0");
  EXPECT_EQ(counters[4], "1");
  EXPECT_EQ(counters[5], "0");
  EXPECT_EQ(counters[6], "0");

  auto trace = alone.Trace();
  ExpectInOrder(trace, {"TCPManager.Initialize() ...", "Initializing UDP :1500 ...",
                        "Bound to " + alone.Address() + ":", "Sending dummy data...", "UDP Initialized!",
                        "<- APP_REQ_SUMMARY", "Waiting 1 second...", " ->APP_REQ_SUMMARY#", "Continue!",
                        "<- APP_REQ", "TCPManager.Initialize exit!", " ->APP_REQ#"});
  // Its own messages come back from the address it calls its own; nothing answers the summary
  // request and the empty answer is not sent.
  const std::string self = alone.Address();
  EXPECT_LT(Find(trace, " ->APP_REQ#", 0, &self), trace.size());
  EXPECT_EQ(Find(trace, "<- APP_RES"), trace.size());
  EXPECT_EQ(Find(trace, " ->DUMMY"), trace.size());
}

TEST(CensusOnLan, SummaryOfARunningPeerEndsTheWaitAndTheRequestCycleFollows) {
  Machine running(Lan(), 1);
  ASSERT_TRUE(running.Ready());
  EXPECT_EQ(running.Do("init"), "ok");
  EXPECT_EQ(running.Do("refresh Calc 5 2"), "ok");
  // A full second for the newcomer, so that the answer comes well within its wait.
  Machine newcomer(Lan(), 2, 1000);
  ASSERT_TRUE(newcomer.Ready());
  EXPECT_EQ(newcomer.Do("init"), "ok");

  const std::string census = "Calc=2[" + running.Address() + ":2]";
  EXPECT_EQ(newcomer.Do("await-census " + census), "ok");
  EXPECT_EQ(running.Do("await-census " + census), "ok");
  auto trace = newcomer.Trace();
  ExpectInOrder(trace, {"<- APP_REQ_SUMMARY", "Waiting 1 second...", " ->APP_RES_SUMMARY#Calc|", "Continue!",
                        "<- APP_REQ", " ->APP_RES#Calc|"});
  // The newcomer requested last: its countdown is 45, the other's 90.
  EXPECT_EQ(running.Do("await-counter 4 2"), "ok");
}

// Three running managers, each announcing counts.
struct ThreeHosts {
  ThreeHosts() {
    for (int host = 1; host <= 3; ++host) {
      machines.push_back(std::make_unique<Machine>(Lan(), host));
      EXPECT_TRUE(machines.back()->Ready());
      EXPECT_EQ(machines.back()->Do("init"), "ok");
    }
  }
  Machine& operator[](int host) { return *machines[host - 1]; }
  std::string Ip(int host) { return machines[host - 1]->Address(); }
  void ExpectEveryCensus(const std::string& census, const std::vector<int>& hosts = {1, 2, 3}) {
    for (int host : hosts) EXPECT_EQ((*this)[host].Do("await-census " + census), "ok") << "host " << host;
  }
  std::vector<std::unique_ptr<Machine>> machines;
};

TEST(CensusOnLan, CountsAnnouncedByOneHostReachTheCensusOfTheOthers) {
  ThreeHosts lan;
  EXPECT_EQ(lan[1].Do("refresh Calc 5 2"), "ok");
  EXPECT_EQ(lan[2].Do("refresh Calc 5 1"), "ok");
  EXPECT_EQ(lan[3].Do("refresh Edit 1 1"), "ok");
  lan.ExpectEveryCensus("Calc=3[" + lan.Ip(1) + ":2," + lan.Ip(2) + ":1] Edit=1[" + lan.Ip(3) + ":1]");
  // Each sent one APP_INF and counted the two of the others, not its own.
  for (int host = 1; host <= 3; ++host) {
    auto counters = Counters(lan[host]);
    ASSERT_EQ(counters.size(), 7u);
    EXPECT_EQ(counters[2], "1") << "host " << host;
    EXPECT_EQ(counters[6], "2") << "host " << host;
  }
  EXPECT_EQ(lan[2].Do("refresh Calc 5 0"), "ok");
  lan.ExpectEveryCensus("Calc=2[" + lan.Ip(1) + ":2] Edit=1[" + lan.Ip(3) + ":1]");
}

TEST(CensusOnLan, RequestCycleRebuildsEveryCensusFromTheAnswers) {
  ThreeHosts lan;
  EXPECT_EQ(lan[1].Do("refresh Calc 5 2"), "ok");
  EXPECT_EQ(lan[3].Do("refresh Edit 1 1"), "ok");
  const std::string census = "Calc=2[" + lan.Ip(1) + ":2] Edit=1[" + lan.Ip(3) + ":1]";
  lan.ExpectEveryCensus(census);
  // Host 3 requested last: its countdown runs out first. Every machine receives that request (host
  // 1 heard three at the start, host 2 two, host 3 its own) and the answers.
  EXPECT_EQ(lan[3].Do("await-counter 0 2"), "ok");
  for (int host = 1; host <= 3; ++host) {
    EXPECT_EQ(lan[host].Do("await-counter 4 " + std::to_string(5 - host)), "ok") << "host " << host;
  }
  lan.ExpectEveryCensus(census);
  // Host 1 answered before it emptied its census, and rebuilt it from the answers, its own included.
  auto trace = lan[1].Trace();
  size_t request = FindLast(trace, " ->APP_REQ#");
  ASSERT_LT(request, trace.size());
  EXPECT_EQ(trace[request].source, lan.Ip(3));
  ExpectInOrder(std::vector<TraceEntry>(trace.begin() + static_cast<long>(request), trace.end()),
                {" ->APP_REQ#", "<- APP_RES#Calc|", " ->APP_RES#"});
}

TEST(CensusOnLan, ShutDownAnnouncementRemovesTheHostsCounts) {
  ThreeHosts lan;
  EXPECT_EQ(lan[1].Do("refresh Calc 5 2"), "ok");
  EXPECT_EQ(lan[1].Do("refresh Edit 1 1"), "ok");
  EXPECT_EQ(lan[2].Do("refresh Calc 5 1"), "ok");
  lan.ExpectEveryCensus("Calc=3[" + lan.Ip(1) + ":2," + lan.Ip(2) + ":1] Edit=1[" + lan.Ip(1) + ":1]");
  EXPECT_EQ(lan[1].Do("term"), "ok");
  lan.ExpectEveryCensus("Calc=1[" + lan.Ip(2) + ":1]", {2, 3});
  ExpectInOrder(lan[1].Trace(), {"Terminating TCP-Manager ... ", "TIC disabled!", "Send_MachineDown...",
                                 "<- APP_RES#Calc|", "Send_MachineDown exit!", "Closing WinSockSend...",
                                 "Closing WinSockReceive...", "WinSock closed!"});
}

TEST(CensusOnLan, KilledHostVanishesFromTheOthersAfterTheNextRequestCycle) {
  ThreeHosts lan;
  EXPECT_EQ(lan[1].Do("refresh Calc 5 1"), "ok");
  EXPECT_EQ(lan[3].Do("refresh Calc 5 4"), "ok");
  const std::string before = "Calc=5[" + lan.Ip(1) + ":1," + lan.Ip(3) + ":4]";
  lan.ExpectEveryCensus(before);
  lan[3].Kill();
  // No word from the killed host: the others keep its counts until they ask again. It was the
  // last to request, so theirs is the 90-second countdown.
  EXPECT_EQ(lan[1].Do("census"), "ok " + before);
  lan.ExpectEveryCensus("Calc=1[" + lan.Ip(1) + ":1]", {1, 2});
}

// Host 1 of the first LAN (VENDRAKE_LAN) also has eth1 on the second (VENDRAKE_LAN2) and is
// configured with that address.
TEST(CensusOnTwoLans, HostWithTwoInterfacesTakesPartOnTheConfiguredOneOnly) {
  const std::string first = Lan(), second = Lan("VENDRAKE_LAN2");
  const std::string configured = HostAddress(first, 1, "eth1");
  ASSERT_FALSE(configured.empty());
  Machine dual(first, 1, kShortSecondMs, configured);
  Machine firstPeer(first, 2);
  Machine secondPeer(second, 2);
  for (Machine* machine : {&dual, &firstPeer, &secondPeer}) {
    ASSERT_TRUE(machine->Ready());
    EXPECT_EQ(machine->Do("init"), "ok");
  }
  EXPECT_EQ(dual.Do("localip"), "ok " + configured);
  EXPECT_EQ(dual.Do("refresh Calc 5 2"), "ok");
  EXPECT_EQ(firstPeer.Do("refresh Edit 1 1"), "ok");
  EXPECT_EQ(secondPeer.Do("refresh Draw 1 3"), "ok");

  // Through a request cycle (the last starter's), so that every answer has had its chance to leak.
  const std::string onSecond = "Calc=2[" + configured + ":2] Draw=3[" + secondPeer.Address() + ":3]";
  const std::string onFirst = "Edit=1[" + firstPeer.Address() + ":1]";
  EXPECT_EQ(secondPeer.Do("await-counter 4 2"), "ok");
  EXPECT_EQ(dual.Do("await-census " + onSecond), "ok");
  EXPECT_EQ(secondPeer.Do("await-census " + onSecond), "ok");
  EXPECT_EQ(firstPeer.Do("await-census " + onFirst), "ok");
  // Announcements heard from other machines: the dual host only the second LAN's peer (its
  // announcement, and the repeat that follows it within a second if that has come yet).
  auto dualCounters = Counters(dual), firstCounters = Counters(firstPeer);
  ASSERT_EQ(dualCounters.size(), 7u);
  ASSERT_EQ(firstCounters.size(), 7u);
  EXPECT_TRUE(dualCounters[6] == "1" || dualCounters[6] == "2") << dualCounters[6];
  EXPECT_EQ(firstCounters[6], "0");
}

}  // namespace
}  // namespace vendrake::lan
