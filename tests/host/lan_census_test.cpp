// Three daemons on one sandbox LAN, each with its own bus and clients: one census everywhere.
#include <gtest/gtest.h>
#include <signal.h>

#include <QProcess>
#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <vector>

#include "daemon_env.h"
#include "sanitizer.h"

namespace vendrake::host_test {
namespace {

class LanCensusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Daemon::Options options;
    // Instances end and start again during a test: no idle exit in between.
    options.extraArguments = {QStringLiteral("--stay")};
    options.licenseLines = {"\"LOG_LEVEL\"=dword:00000003"};
    for (int host = 1; host <= 3; ++host) {
      daemons.push_back(std::make_unique<Daemon>(lan, host, options));
      ASSERT_TRUE(daemons.back()->Start()) << daemons.back()->Output().toStdString();
      clients.push_back(std::make_unique<Client>(daemons.back()->BusAddress()));
      ips.push_back(QString::fromStdString(daemons.back()->Address()));
    }
  }

  // Waits until the census of every daemon in the exchange reads expected. A daemon with no
  // instance of its own has stopped its network manager and released its census: it reads empty.
  ::testing::AssertionResult EveryCensusBecomes(const QString& expected,
                                                std::vector<bool> inExchange = {true, true, true},
                                                int deadlineMs = 30000) {
    QStringList seen;
    bool agreed = WaitUntil(
        [&] {
          seen.clear();
          bool all = true;
          for (size_t i = 0; i < clients.size(); ++i) {
            seen << clients[i]->SortedCensusText();
            all = all && seen.back() == (inExchange[i] ? expected : QString());
          }
          return all;
        },
        deadlineMs);
    if (agreed) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << expected.toStdString() << "\n  saw "
                                         << seen.join(QStringLiteral("\n  saw ")).toStdString();
  }

  SandboxLan lan{3};
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<std::unique_ptr<Client>> clients;
  QStringList ips;
};

TEST_F(LanCensusTest, InstancesStartedAndEndedOnEveryHostGiveOneCensus) {
  std::vector<QString> editors1{clients[0]->StartInstance(QStringLiteral("Editor")),
                                clients[0]->StartInstance(QStringLiteral("Editor"))};
  QString editor2 = clients[1]->StartInstance(QStringLiteral("Editor"));
  QString viewer2 = clients[1]->StartInstance(QStringLiteral("Viewer"));
  std::vector<QString> viewers3{clients[2]->StartInstance(QStringLiteral("Viewer")),
                                clients[2]->StartInstance(QStringLiteral("viewer"))};
  for (const QString& path : {editors1[0], editors1[1], editor2, viewer2, viewers3[0], viewers3[1]})
    ASSERT_FALSE(path.isEmpty());
  EXPECT_TRUE(EveryCensusBecomes(
      QStringLiteral("Editor=3[%1:2,%2:1];Viewer=3[%2:1,%3:2]").arg(ips[0], ips[1], ips[2])));

  EXPECT_EQ(clients[0]->Call(editors1[0], kConnectionIface, QStringLiteral("Terminate")).type(),
            QDBusMessage::ReplyMessage);
  EXPECT_EQ(clients[0]->Release(editors1[0]), QString());
  EXPECT_EQ(clients[2]->Release(viewers3[0]), QString());
  EXPECT_EQ(clients[2]->Release(viewers3[1]), QString());
  EXPECT_TRUE(EveryCensusBecomes(QStringLiteral("Editor=2[%1:1,%2:1];Viewer=1[%2:1]").arg(ips[0], ips[1]),
                                 {true, true, false}));

  // A client that leaves the bus ends its instances as well.
  clients[1].reset();
  clients[1] = std::make_unique<Client>(daemons[1]->BusAddress());
  EXPECT_TRUE(EveryCensusBecomes(QStringLiteral("Editor=1[%1:1]").arg(ips[0]), {true, false, false}));
  EXPECT_EQ(clients[0]->Release(editors1[1]), QString());
  EXPECT_TRUE(EveryCensusBecomes(QString()));
}

TEST_F(LanCensusTest, FiveHundredInstancesKilledAtOnceLeaveEveryCensusAsItWasAndTheDaemonServing) {
  // The two peers stay in the exchange with an instance each.
  ASSERT_FALSE(clients[1]->StartInstance(QStringLiteral("Peer")).isEmpty());
  ASSERT_FALSE(clients[2]->StartInstance(QStringLiteral("Peer")).isEmpty());
  const QString peers = QStringLiteral("Peer=2[%1:1,%2:1]").arg(ips[1], ips[2]);
  // Where daemon 1 stands once it has served a whole life and is idle again.
  QString warmUp = clients[0]->StartInstance(QStringLiteral("Warm"));
  ASSERT_FALSE(warmUp.isEmpty());
  clients[0]->Release(warmUp);
  ASSERT_TRUE(EveryCensusBecomes(peers, {false, true, true}));
  long before = daemons[0]->RssKiB();

  {
    Holders holders(daemons[0]->BusAddress(), 50, 10);
    ASSERT_TRUE(holders.AllReady());
    QStringList parts;
    for (int app = 0; app < 5; ++app) parts << QStringLiteral("Load%1=100[%2:100]").arg(app).arg(ips[0]);
    parts << peers;
    EXPECT_TRUE(EveryCensusBecomes(parts.join(';')));
    holders.KillAll();
  }
  EXPECT_TRUE(EveryCensusBecomes(peers, {false, true, true}));

  QString after = clients[0]->StartInstance(QStringLiteral("Editor"));
  EXPECT_FALSE(after.isEmpty()) << "the daemon no longer serves";
  EXPECT_EQ(clients[0]->Release(after), QString());
  EXPECT_TRUE(EveryCensusBecomes(peers, {false, true, true}));

  long rss = daemons[0]->RssKiB();
  RecordProperty("rss_before_kib", static_cast<int>(before));
  RecordProperty("rss_after_kib", static_cast<int>(rss));
  std::printf("daemon RSS before load %ld KiB, after %ld KiB\n", before, rss);
#if VENDRAKE_UNDER_ASAN
  // The sanitizer keeps freed memory in its quarantine: the daemon's size tells nothing here.
#else
  EXPECT_LE(rss, before + before / 10)
      << "memory did not come back: " << before << " KiB before, " << rss << " after";
#endif
}

}  // namespace
}  // namespace vendrake::host_test
