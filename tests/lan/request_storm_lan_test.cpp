// Daemons on a sandbox LAN of their own, and a forging host beside them (no daemon) that sends
// what any host on a LAN can, with source addresses of its choosing: a request every daemon second
// from ever new made-up sources, and a count that no machine runs. A machine killed during the
// storm leaves every census within the stated bound, the others keep counting each other, and the
// count no machine runs never reaches a cap.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "census/protocol.h"
#include "daemon_env.h"
#include "sandbox_host.h"

namespace vendrake::host_test {
namespace {

// The daemons' second in these runs, in ms: the stated bound of 46.5 s is 4.65 s here.
constexpr int kSecondMs = 100;
constexpr double kDeadMachineBoundSeconds = 46.5;

// A raw socket in one host of the LAN that sends census datagrams under any source address.
class ForgingHost {
 public:
  ForgingHost(const SandboxLan& lan, int host) {
    lan::EnterHost inside(lan.Name(), host);
    fd_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (fd_ < 0 || !lan::SocketInSandboxHost(fd_)) std::abort();  // never speak on this machine's own network
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  }
  ~ForgingHost() { close(fd_); }
  ForgingHost(const ForgingHost&) = delete;
  ForgingHost& operator=(const ForgingHost&) = delete;

  // A census text, scrambled, broadcast as if from address `from`.
  bool Send(const std::string& from, const std::string& text) {
    const std::string payload = Crypt(text);
    std::vector<char> packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.tot_len = htons(static_cast<uint16_t>(packet.size()));
    inet_pton(AF_INET, from.c_str(), &ip.saddr);
    ip.daddr = htonl(INADDR_BROADCAST);
    udphdr udp{};
    udp.source = htons(40000);
    udp.dest = htons(kCensusPort);
    udp.len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
    udp.check = 0;  // none: IPv4 allows it
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (sendto(fd_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(packet.size()))
      return true;
    lastError = errno;
    return false;
  }
  int lastError = 0;

 private:
  int fd_ = -1;
};

class RequestStormLanTest : public ::testing::Test {
 protected:
  // Daemons on hosts 1 .. n with the short second; host n + 1 forges.
  void StartDaemons(int n, const std::vector<std::string>& lines = {}) {
    for (int host = 1; host <= n; ++host) {
      Daemon::Options options;
      options.extraArguments = {QStringLiteral("--stay")};
      options.secondMs = QString::number(kSecondMs);
      options.licenseLines = {"\"LOG_LEVEL\"=dword:00000003"};
      for (const std::string& line : lines) options.licenseLines.push_back(line);
      daemons.push_back(std::make_unique<Daemon>(lan, host, options));
      ASSERT_TRUE(daemons.back()->Start()) << daemons.back()->Output().toStdString();
      clients.push_back(std::make_unique<Client>(daemons.back()->BusAddress()));
      ips.push_back(QString::fromStdString(daemons.back()->Address()));
    }
    const std::string first = daemons.front()->Address();
    subnet = first.substr(0, first.rfind('.') + 1);
  }

  ::testing::AssertionResult CensusBecomes(size_t daemon, const QString& expected, int deadlineMs = 30000) {
    QString seen;
    if (WaitUntil([&] { return (seen = clients[daemon]->SortedCensusText()) == expected; }, deadlineMs))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "daemon " << daemon + 1 << ": expected " << expected.toStdString()
                                         << "\n  saw " << seen.left(2000).toStdString();
  }

  // A made-up address of the LAN's subnet that no host has.
  std::string MadeUp(int i) const { return subnet + std::to_string(100 + i % 100); }

  SandboxLan lan{4};
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<std::unique_ptr<Client>> clients;
  QStringList ips;
  std::string subnet;  // "10.77.N."
};

TEST_F(RequestStormLanTest, AKilledMachineIsForgottenWithinTheBoundWhileRequestsArriveEverySecond) {
  StartDaemons(3);
  ASSERT_FALSE(clients[0]->StartInstance(QStringLiteral("Calc")).isEmpty());
  ASSERT_FALSE(clients[1]->StartInstance(QStringLiteral("Edit")).isEmpty());
  ASSERT_FALSE(clients[2]->StartInstance(QStringLiteral("Note")).isEmpty());
  const QString all = QStringLiteral("Calc=1[%1:1];Edit=1[%2:1];Note=1[%3:1]").arg(ips[0], ips[1], ips[2]);
  for (size_t d = 0; d < 3; ++d) ASSERT_TRUE(CensusBecomes(d, all));

  ForgingHost forger(lan, 4);
  // One request every daemon second, each from a source that did not ask last, sent on a thread of
  // its own so that reading the census does not slow it.
  std::atomic<bool> stop{false};
  std::atomic<int> requests{0};
  std::thread storm([&] {
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; !stop && i < 300; ++i) {
      std::this_thread::sleep_until(begin + std::chrono::milliseconds(int64_t{i} * kSecondMs));
      if (forger.Send(MadeUp(i), "APP_REQ#")) ++requests;
    }
  });
  struct StopStorm {
    std::atomic<bool>& stop;
    std::thread& storm;
    ~StopStorm() {
      stop = true;
      storm.join();
    }
  } stopStorm{stop, storm};

  // 20 daemon seconds of storm, then the kill; then the census is read until both living daemons
  // have forgotten the killed one, for at most 100 daemon seconds (10 s).
  QThread::msleep(20 * kSecondMs);
  ASSERT_GT(requests.load(), 10) << std::strerror(forger.lastError);
  QElapsedTimer clock;
  clock.start();
  ASSERT_EQ(kill(static_cast<pid_t>(daemons[2]->Pid()), SIGKILL), 0);
  const QString living = QStringLiteral("Calc=1[%1:1];Edit=1[%2:1]").arg(ips[0], ips[1]);
  qint64 forgottenAt = -1;
  int samples = 0, wrongSamples = 0;
  while (clock.elapsed() < 100 * kSecondMs) {
    const QString seen1 = clients[0]->SortedCensusText();
    const QString seen2 = clients[1]->SortedCensusText();
    ++samples;
    // The living machines answer the storm's rounds: each keeps the other's instance.
    if (!seen1.contains(QStringLiteral("Edit=1[%1:1]").arg(ips[1])) ||
        !seen2.contains(QStringLiteral("Calc=1[%1:1]").arg(ips[0])))
      ++wrongSamples;
    if (forgottenAt < 0 && seen1 == living && seen2 == living) forgottenAt = clock.elapsed();
    // Ten daemon seconds more of the storm, to see the living stay.
    if (forgottenAt >= 0 && clock.elapsed() > forgottenAt + 10 * kSecondMs) break;
    QThread::msleep(20);
  }
  const int sent = requests.load();
  ASSERT_GE(forgottenAt, 0) << "the killed machine stayed counted through " << clock.elapsed() / kSecondMs
                            << " daemon seconds of the storm (" << sent << " requests)";
  const double forgottenAfter = static_cast<double>(forgottenAt) / kSecondMs;
  // The stated bound, and a daemon second for a busy machine's scheduling.
  EXPECT_LE(forgottenAfter, kDeadMachineBoundSeconds + 1) << "daemon seconds";
  RecordProperty("forgotten_after_daemon_seconds", std::to_string(forgottenAfter));
  EXPECT_LE(wrongSamples, samples / 20)
      << wrongSamples << " of " << samples << " samples lacked a living machine";
}

TEST_F(RequestStormLanTest, ACountNoMachineRunsIsDroppedAndNoCapDecidesByIt) {
  StartDaemons(
      2, {"\"LIMIT_ACTION\"=\"refuse\"\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\r\n"
          "\"Editor\"=dword:00000005"});
  ASSERT_FALSE(clients[0]->StartInstance(QStringLiteral("Editor")).isEmpty());
  ASSERT_FALSE(clients[1]->StartInstance(QStringLiteral("Calc")).isEmpty());
  const QString both = QStringLiteral("Calc=1[%1:1];Editor=1[%2:1]").arg(ips[1], ips[0]);
  ASSERT_TRUE(CensusBecomes(0, both));
  ASSERT_TRUE(CensusBecomes(1, both));

  // A million instances of Editor on a made-up machine, and on a real one.
  ForgingHost forger(lan, 3);
  ASSERT_TRUE(forger.Send(MadeUp(1), "APP_INF#Editor|0|1000000"));
  ASSERT_TRUE(forger.Send(ips[1].toStdString(), "APP_RES#Editor|0|1000000"));
  QThread::msleep(5 * kSecondMs);
  EXPECT_TRUE(CensusBecomes(0, both, 1000));
  EXPECT_TRUE(CensusBecomes(1, both, 1000));
  // Starts below the cap of 5 are not refused.
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(clients[1]->StartInstance(QStringLiteral("Editor")).isEmpty()) << i;

  // Told at level 1: daemon 1 of both; daemon 2 took the answer under its own address for its own,
  // which it files from its own counts whatever the datagram says.
  const int expected[] = {2, 1};
  for (size_t d = 0; d < daemons.size(); ++d) {
    int lines = 0;
    for (const std::string& entry : daemons[d]->Log())
      lines += entry.rfind("1|", 0) == 0 && entry.find("(a count over 100000)") != std::string::npos;
    EXPECT_EQ(lines, expected[d]) << daemons[d]->Address();
  }
}

}  // namespace
}  // namespace vendrake::host_test
