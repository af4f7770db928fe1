// Daemons on a sandbox LAN of their own, and a hostile host beside them (host 3, no daemon) that
// sends what any host on a LAN can: a forged negative count, a request followed by a burst of junk
// that fills a daemon's receive buffer so that its own answer is lost, and floods of names and of
// malformed datagrams. The census stays right, bounded and on the bus, and the trace log small.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "census/protocol.h"
#include "census_peer.h"
#include "daemon_env.h"
#include "dbus/contract.h"
#include "host/census_readout.h"
#include "sandbox_host.h"

namespace vendrake::host_test {
namespace {

// The manager's second in these runs: a request cycle every 4.5 s, a window of the trace line
// limiter every 6 s.
const QString kShortSecond = QStringLiteral("100");

// Counters of the census read-out.
const QString kReqReceived = QString::fromLatin1(contract::kAppReqReceived);
const QString kReqAnswered = QString::fromLatin1(contract::kAppReqAnswered);

// UDP datagrams dropped for a full receive buffer in one host's namespace.
long ReceiveBufferErrors(const SandboxLan& lan, int host) {
  lan::EnterHost inside(lan.Name(), host);
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number)
      if (name == "RcvbufErrors") return std::stol(number);
  }
  return -1;
}

// The level-1 entries of a daemon's log ("1|source|text").
std::vector<std::string> ErrorEntries(const Daemon& daemon) {
  std::vector<std::string> errors;
  for (const std::string& entry : daemon.Log())
    if (entry.rfind("1|", 0) == 0) errors.push_back(entry);
  return errors;
}

long CountWith(const std::vector<std::string>& entries, const std::string& part) {
  return std::count_if(entries.begin(), entries.end(),
                       [&](const std::string& e) { return e.find(part) != std::string::npos; });
}

class CensusGuardLanTest : public ::testing::Test {
 protected:
  // Daemons on hosts 1 and 2, each with its own further registry lines; daemon 1 at trace level
  // level1 (4 traces every census datagram), daemon 2 at level 3.
  void StartDaemons(const std::vector<std::string>& lines1 = {}, const std::vector<std::string>& lines2 = {},
                    int level1 = 3) {
    for (int host = 1; host <= 2; ++host) {
      Daemon::Options options;
      options.extraArguments = {QStringLiteral("--stay")};
      options.secondMs = kShortSecond;
      options.licenseLines = {"\"LOG_LEVEL\"=dword:0000000" + std::to_string(host == 1 ? level1 : 3)};
      for (const std::string& line : host == 1 ? lines1 : lines2) options.licenseLines.push_back(line);
      daemons.push_back(std::make_unique<Daemon>(lan, host, options));
      ASSERT_TRUE(daemons.back()->Start()) << daemons.back()->Output().toStdString();
      clients.push_back(std::make_unique<Client>(daemons.back()->BusAddress()));
      ips.push_back(QString::fromStdString(daemons.back()->Address()));
    }
  }

  ::testing::AssertionResult CensusBecomes(size_t daemon, const QString& expected, int deadlineMs = 30000) {
    QString seen;
    if (WaitUntil([&] { return (seen = clients[daemon]->SortedCensusText()) == expected; }, deadlineMs))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "daemon " << daemon + 1 << ": expected " << expected.toStdString()
                                         << "\n  saw " << seen.left(2000).toStdString();
  }

  ::testing::AssertionResult CensusHas(size_t daemon, const QString& part, int deadlineMs) {
    QString seen;
    if (WaitUntil([&] { return (seen = clients[daemon]->SortedCensusText()).contains(part); }, deadlineMs))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "daemon " << daemon + 1 << ": no " << part.toStdString() << " in "
                                         << seen.left(2000).toStdString();
  }

  // Waits until the daemon has received count more requests (and so been through as many cycles).
  bool RequestCycles(size_t daemon, int count) {
    const qlonglong before = clients[daemon]->Counters().value(kReqReceived);
    return WaitUntil([&] { return clients[daemon]->Counters().value(kReqReceived) >= before + count; },
                     30000);
  }

  // The applications of a daemon's census, read over the bus.
  int Applications(size_t daemon) {
    QDBusMessage reply = clients[daemon]->Call(kRoot, kCensusIface, QStringLiteral("Snapshot"));
    if (reply.type() != QDBusMessage::ReplyMessage) return -1;
    return static_cast<int>(qdbus_cast<QList<host::CensusAppRecord>>(reply.arguments().at(0)).size());
  }

  SandboxLan lan{3};
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<std::unique_ptr<Client>> clients;
  QStringList ips;
};

TEST_F(CensusGuardLanTest, AForgedNegativeCountTakesNoApplicationOutOfAnyCensus) {
  StartDaemons();
  for (int i = 0; i < 2; ++i) ASSERT_FALSE(clients[0]->StartInstance(QStringLiteral("Calc")).isEmpty());
  ASSERT_FALSE(clients[1]->StartInstance(QStringLiteral("Calc")).isEmpty());
  const QString calc3 = QStringLiteral("Calc=3[%1:2,%2:1]").arg(ips[0], ips[1]);
  ASSERT_TRUE(CensusBecomes(0, calc3));
  ASSERT_TRUE(CensusBecomes(1, calc3));

  CensusPeer forger(lan, 3);
  forger.Send("APP_INF#Calc|0|-2147483648");
  QThread::msleep(500);
  EXPECT_TRUE(CensusBecomes(0, calc3, 1000));
  EXPECT_TRUE(CensusBecomes(1, calc3, 1000));
  // Through two request cycles, and a later start counts right.
  ASSERT_TRUE(RequestCycles(0, 2));
  EXPECT_TRUE(CensusBecomes(0, calc3));
  EXPECT_TRUE(CensusBecomes(1, calc3));
  ASSERT_FALSE(clients[0]->StartInstance(QStringLiteral("Calc")).isEmpty());
  const QString calc4 = QStringLiteral("Calc=4[%1:3,%2:1]").arg(ips[0], ips[1]);
  EXPECT_TRUE(CensusBecomes(0, calc4));
  EXPECT_TRUE(CensusBecomes(1, calc4));

  const std::string forged =
      "|" + lan.Address(3) + "|RCV-ERROR: 'APP_INF'=> Invalid procedure call or argument (a negative count)";
  for (const auto& daemon : daemons)
    EXPECT_EQ(CountWith(ErrorEntries(*daemon), forged), 1) << daemon->Address();
}

TEST_F(CensusGuardLanTest, AnOwnAnswerLostInAFullReceiveBufferLeavesTheOwnCountsEverywhere) {
  StartDaemons({}, {}, 4);
  ASSERT_FALSE(clients[0]->StartInstance(QStringLiteral("Calc")).isEmpty());
  ASSERT_FALSE(clients[1]->StartInstance(QStringLiteral("Edit")).isEmpty());
  const QString both = QStringLiteral("Calc=1[%1:1];Edit=1[%2:1]").arg(ips[0], ips[1]);
  ASSERT_TRUE(CensusBecomes(0, both));
  ASSERT_TRUE(CensusBecomes(1, both));

  // While daemon 1 is held, a request to it and then junk until its receive buffer overflows: when
  // it runs again and answers the request, the echo of its own answer finds the buffer full. Whether
  // the echo comes while the buffer is still full is a race with the daemon's reading (a loaded
  // machine can let it drain the junk first), so the fault is made up to three times.
  CensusPeer attacker(lan, 3);
  const std::string target = daemons[0]->Address();
  const std::string self = daemons[0]->Address();
  bool echoLost = false;
  for (int attempt = 0; attempt < 3 && !echoLost; ++attempt) {
    const host::CensusCounters countersBefore = clients[0]->Counters();
    ASSERT_EQ(kill(static_cast<pid_t>(daemons[0]->Pid()), SIGSTOP), 0);
    attacker.Send("APP_REQ#", target);
    const long errorsBefore = ReceiveBufferErrors(lan, 1);
    bool full = false;
    for (int batch = 0; batch < 200 && !full; ++batch) {
      for (int i = 0; i < 1000; ++i) attacker.SendBytes("x", target);
      full = ReceiveBufferErrors(lan, 1) > errorsBefore;
    }
    for (int i = 0; i < 1000; ++i) attacker.SendBytes("x", target);
    ASSERT_EQ(kill(static_cast<pid_t>(daemons[0]->Pid()), SIGCONT), 0);
    ASSERT_TRUE(full) << "the receive buffer never overflowed";
    host::CensusCounters counters;
    ASSERT_TRUE(WaitUntil([&] {
      counters = clients[0]->Counters();
      return counters.value(kReqReceived) > countersBefore.value(kReqReceived);
    })) << "the request was not handled";
    // The request was answered (RES sent).
    ASSERT_EQ(counters.value(kReqAnswered), countersBefore.value(kReqAnswered) + 1);
    // Daemon 1's census, read right after the request was handled, well before the next request
    // cycle could bring anything back.
    const bool ownCounted =
        clients[0]->SortedCensusText().contains(QStringLiteral("Calc=1[%1:1]").arg(ips[0]));

    // Was the fault made? The answer to that request went out, and before the next request came
    // in no answer of daemon 1's own came back to it (daemon 1 traces every census datagram).
    std::vector<std::string> log = daemons[0]->Log();
    const std::string asked = "4|" + lan.Address(3) + "| ->APP_REQ#";
    auto last = std::find(log.rbegin(), log.rend(), asked);
    ASSERT_NE(last, log.rend());
    auto request = last.base() - 1;
    auto next = std::find_if(request + 1, log.end(), [](const std::string& e) {
      return e.find("| ->APP_REQ#") != std::string::npos;
    });
    EXPECT_NE(std::find(request, next, "4|" + self + "|<- APP_RES#Calc|0|1"), next);
    echoLost = std::find(request, next, "4|" + self + "| ->APP_RES#Calc|0|1") == next;
    // Daemon 1 still counts its own instance, at once...
    if (echoLost) EXPECT_TRUE(ownCounted) << "own count lost at once";
  }
  ASSERT_TRUE(echoLost) << "in three tries the echo of daemon 1's own answer always came back";

  // ...and after the next request cycles every census has it again.
  ASSERT_TRUE(RequestCycles(1, 2));
  EXPECT_TRUE(CensusBecomes(0, both));
  EXPECT_TRUE(CensusBecomes(1, both));
}

TEST_F(CensusGuardLanTest, FloodsOfNamesAndJunkStayBoundedOnTheBusAndInTheLog) {
  // Daemon 2 takes datagrams from daemon 1 only.
  StartDaemons({}, {"\"ALLOWED_PEERS\"=\"" + lan.Address(1) + "\""});
  ASSERT_FALSE(clients[0]->StartInstance(QStringLiteral("Calc")).isEmpty());
  ASSERT_FALSE(clients[1]->StartInstance(QStringLiteral("Edit")).isEmpty());
  const QString both = QStringLiteral("Calc=1[%1:1];Edit=1[%2:1]").arg(ips[0], ips[1]);
  ASSERT_TRUE(CensusBecomes(0, both));
  ASSERT_TRUE(CensusBecomes(1, both));

  CensusPeer flooder(lan, 3);
  const qlonglong requestsBefore = clients[0]->Counters().value(kReqReceived);
  // 100,000 names and 50,000 malformed datagrams, about 50,000 a second.
  for (int i = 0; i < 150000; ++i) {
    if (i < 100000)
      flooder.Send("APP_INF#Flood" + std::to_string(i) + "|0|1");
    else
      flooder.Send("APP_INF#x|0|y");
    if (i % 1000 == 999) QThread::msleep(20);
  }
  QThread::msleep(1000);

  // The flooded daemon holds no more applications than the bound, keeps its own, and answers.
  QElapsedTimer snapshot;
  snapshot.start();
  const int applications = Applications(0);
  // A bound for a read-out gone wrong (one that walks the flood again for every record), loose
  // enough for the sanitizer build on a busy machine; its speed is the benchmarks' business.
  EXPECT_LT(snapshot.elapsed(), 10000) << "a census read-out that slow is no read-out";
  // On a busy machine the flood can outlast a request cycle of the short test second, which clears
  // it; then the drop lines below still show that it reached the bound.
  if (applications <= 2) {
    EXPECT_GT(clients[0]->Counters().value(kReqReceived), requestsBefore)
        << "the flood never entered the census";
  }
  EXPECT_LE(applications, 4096);
  const QString census = clients[0]->SortedCensusText();
  EXPECT_TRUE(census.contains(QStringLiteral("Calc=1[%1:1]").arg(ips[0]))) << "own application lost";
  // The other daemon took none of it. (Its census may lack Calc for a cycle: a daemon busy with
  // a flood can answer a request too late for the round.)
  const QString other = clients[1]->SortedCensusText();
  EXPECT_FALSE(other.contains(QStringLiteral("Flood"))) << other.left(2000).toStdString();
  EXPECT_TRUE(other.contains(QStringLiteral("Edit=1[%1:1]").arg(ips[1]))) << other.left(2000).toStdString();

  // A few lines of each kind, and in the next window of the limiter what it held back.
  const std::string attacker = "|" + lan.Address(3) + "|";
  EXPECT_TRUE(WaitUntil(
      [&] {
        return CountWith(ErrorEntries(*daemons[0]), attacker + "RCV-ERROR 'APP_INF' error 13: suppressed") >
               0;
      },
      20000));
  std::vector<std::string> errors1 = ErrorEntries(*daemons[0]);
  EXPECT_LE(CountWith(errors1, attacker + "RCV-ERROR: 'APP_INF'=> Type mismatch"), 10);
  EXPECT_LE(CountWith(errors1, attacker + "RCV-DROP: 'APP_INF'=> 1 record(s) over the census bounds"), 10);
  EXPECT_GE(CountWith(errors1, attacker + "RCV-DROP 'APP_INF' over the census bounds: suppressed"), 1);
  EXPECT_LT(errors1.size(), 40u);
  std::vector<std::string> errors2 = ErrorEntries(*daemons[1]);
  EXPECT_GE(CountWith(errors2, attacker + "RCV-DROP: sender not in ALLOWED_PEERS"), 1);
  EXPECT_LT(errors2.size(), 20u);
  for (const auto& daemon : daemons) {
    std::ifstream log(daemon->LogPath(), std::ios::ate | std::ios::binary);
    EXPECT_LT(static_cast<long>(log.tellg()), 64 * 1024) << daemon->Address();
  }

  // The next request cycle clears the flood; both daemons still serve.
  EXPECT_TRUE(CensusBecomes(0, both));
  EXPECT_TRUE(CensusBecomes(1, both));
  QString late = clients[0]->StartInstance(QStringLiteral("Late"));
  EXPECT_FALSE(late.isEmpty());
  EXPECT_TRUE(CensusBecomes(1, QStringLiteral("Calc=1[%1:1];Edit=1[%2:1];Late=1[%1:1]").arg(ips[0], ips[1])));
}

}  // namespace
}  // namespace vendrake::host_test
