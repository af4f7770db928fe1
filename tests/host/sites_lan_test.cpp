// Daemons of two sites: two sandbox LANs, a broker host on both, real mosquitto brokers.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "daemon_env.h"
#include "sandbox_host.h"
#include "site_env.h"

namespace vendrake::host_test {
namespace {

// Does a TCP connection from host `host` of lan to address:port come up within timeoutMs?
bool Reaches(const SandboxLan& lan, int host, const std::string& address, int port, int timeoutMs = 1500) {
  // The socket is made while inside the host, so the connection starts from that host's address
  // and routes.
  lan::EnterHost inside(lan.Name(), host);
  // Non-blocking, so connect returns at once and poll alone decides how long to wait.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = false;
  // An address inet_pton cannot parse gives false without any connection attempt.
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) == 1) {
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t length = sizeof error;
      // A refused connection also turns writable, so SO_ERROR decides; a poll timeout returns 0
      // and gives false.
      ok = poll(&p, 1, timeoutMs) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    }
  }
  // Reached on every path after the socket was made, so the descriptor never leaks.
  close(fd);
  return ok;
}

// Client i talks to the bus of daemon i; both vectors grow together, in the order of StartDaemon
// calls.
class TwoSitesTest : public ::testing::Test {
 protected:
  // Starts the daemon of host `host` at site with the registry lines given.
  Daemon& StartDaemon(char site, int host, std::vector<std::string> lines) {
    Daemon::Options options;
    options.extraArguments = {QStringLiteral("--stay")};
    options.licenseLines = std::move(lines);
    daemons.push_back(std::make_unique<Daemon>(sites.Lan(site), host, options));
    Daemon& daemon = *daemons.back();
    // EXPECT rather than ASSERT, so a failed start is reported with the daemon's output and a
    // client is still made.
    EXPECT_TRUE(daemon.Start()) << daemon.Output().toStdString();
    clients.push_back(std::make_unique<Client>(daemon.BusAddress()));
    return daemon;
  }

  // Waits until the census of client i reads expected (sorted, as SortedCensusText gives it).
  ::testing::AssertionResult CensusBecomes(size_t i, const QString& expected, int deadlineMs = 30000) {
    QString seen;
    if (WaitUntil(
            [&] {
              seen = clients[i]->SortedCensusText();
              return seen == expected;
            },
            deadlineMs))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected.toStdString() << "\n  saw "
                                         << seen.toStdString();
  }

  TwoSites sites;
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<std::unique_ptr<Client>> clients;
};

TEST_F(TwoSitesTest, EachSiteIsABroadcastDomainOfItsOwnAndTheBrokerHostIsOnBoth) {
  const std::vector<std::string> lanOnly{"\"LOG_LEVEL\"=dword:00000003"};
  // Indices follow start order: A host 1 is 0, A host 2 is 1, B host 1 is 2, B host 2 is 3.
  Daemon& a1 = StartDaemon('A', 1, lanOnly);
  StartDaemon('A', 2, lanOnly);
  Daemon& b1 = StartDaemon('B', 1, lanOnly);
  StartDaemon('B', 2, lanOnly);
  ASSERT_FALSE(clients[0]->StartInstance(QStringLiteral("Editor")).isEmpty());
  ASSERT_FALSE(clients[1]->StartInstance(QStringLiteral("Viewer")).isEmpty());
  ASSERT_FALSE(clients[2]->StartInstance(QStringLiteral("Editor")).isEmpty());
  // Two starts over client 2, so site B counts Editor=2 on B host 1, written as [b:2].
  ASSERT_FALSE(clients[2]->StartInstance(QStringLiteral("Editor")).isEmpty());
  ASSERT_FALSE(clients[3]->StartInstance(QStringLiteral("Viewer")).isEmpty());
  const QString a = QString::fromStdString(a1.Address());
  const QString b = QString::fromStdString(b1.Address());
  // Neither expected census names a host of the other site, so a match shows each census stays
  // within its own LAN.
  const QString siteA = QStringLiteral("Editor=1[%1:1];Viewer=1[%2:1]").arg(a, QString::fromStdString(daemons[1]->Address()));
  const QString siteB = QStringLiteral("Editor=2[%1:2];Viewer=1[%2:1]").arg(b, QString::fromStdString(daemons[3]->Address()));
  EXPECT_TRUE(CensusBecomes(0, siteA));
  EXPECT_TRUE(CensusBecomes(1, siteA));
  EXPECT_TRUE(CensusBecomes(2, siteB));
  EXPECT_TRUE(CensusBecomes(3, siteB));

  const std::string onA = sites.BrokerAddress('A');
  const std::string onB = sites.BrokerAddress('B');
  // The broker runs on the broker host, reached through LAN A, and listens on its address on each
  // LAN.
  SandboxBroker broker(sites.Lan('A'), TwoSites::kBrokerHost,
                       SandboxBroker::OpenListener(onA) + SandboxBroker::OpenListener(onB), onA);
  ASSERT_TRUE(broker.Start()) << broker.Log();
  EXPECT_TRUE(Reaches(sites.Lan('A'), 1, onA, kMqttPort));
  EXPECT_TRUE(Reaches(sites.Lan('B'), 1, onB, kMqttPort));
  // Nothing is routed between the sites: a host of A does not reach B's own broker host.
  EXPECT_FALSE(Reaches(sites.Lan('A'), 1, sites.SecondBrokerAddress(), kMqttPort, 300));

  // While the broker host is cut from B, a connect from B has to fail within 500 ms.
  sites.CutBrokerHostFromB(true);
  EXPECT_FALSE(Reaches(sites.Lan('B'), 1, onB, kMqttPort, 500));
  sites.CutBrokerHostFromB(false);
  // After the cut is undone the longer timeout gives the link time to come back.
  EXPECT_TRUE(Reaches(sites.Lan('B'), 1, onB, kMqttPort, 3000));
  // The census stayed on each LAN all along.
  EXPECT_TRUE(CensusBecomes(0, siteA));
  EXPECT_TRUE(CensusBecomes(2, siteB));
}

}  // namespace
}  // namespace vendrake::host_test
