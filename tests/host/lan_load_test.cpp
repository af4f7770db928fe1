// The daemon alone in a sandbox host under the load of many clients, or of one greedy client:
// every departure is heard, every object is released, and the daemon serves the others meanwhile.
#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "daemon_env.h"
#include "sanitizer.h"

namespace vendrake::host_test {
namespace {

class LoadTest : public ::testing::Test {
 protected:
  SandboxLan lan{1};
};

TEST_F(LoadTest, TwoThousandClientsKilledAtOnceLeaveNoInstanceFiled) {
  constexpr int kProcesses = 20;
  constexpr int kConnectionsEach = 100;
  constexpr int kClients = kProcesses * kConnectionsEach;
  Daemon::Options options;
  options.licenseLines = {"\"LOG_LEVEL\"=dword:00000003"};
  // Room on the bus for every client; each connection keeps the bus's usual 512 match rules.
  options.busLimits = {{"max_completed_connections", 4096},
                       {"max_connections_per_user", 4096},
                       {"max_match_rules_per_connection", 512}};
  Daemon daemon(lan, 1, options);
  ASSERT_TRUE(daemon.Start()) << daemon.Output().toStdString();
  Client watcher(daemon.BusAddress());
  const QString service = watcher.ServiceOwner();
  // Holds the daemon until the clients are gone: it ends by itself when nothing holds it.
  QString hold = watcher.Create(QStringLiteral("Vendrake.Public"));
  ASSERT_FALSE(hold.isEmpty());

  {
    Holders holders(daemon.BusAddress(), kProcesses, 1, kConnectionsEach);
    ASSERT_TRUE(holders.AllReady(240000)) << holders.Output().toStdString();
    int counted = 0;
    for (int app = 0; app < 5; ++app) counted += watcher.NetCount(QStringLiteral("Load%1").arg(app));
    EXPECT_EQ(counted, kClients);
    // One rule for all departures, whatever the number of clients (dbus-daemon keeps the count).
    int rules = watcher.MatchRules(service, /*peak=*/true);
    EXPECT_GE(rules, 0) << "the bus keeps no statistics";
    EXPECT_LE(rules, 4) << "the daemon's match rules grew with its clients";
    std::printf("%d clients held %d instances; the daemon's match rules peaked at %d\n", kClients, counted, rules);
    holders.KillAll();
  }

  // Nothing stays filed: the census empties and the daemon, once idle, ends by itself.
  QElapsedTimer emptying;
  emptying.start();
  EXPECT_TRUE(WaitUntil([&] { return watcher.CensusText().isEmpty(); }, 60000))
      << watcher.CensusText().toStdString();
  std::printf("census empty %lld ms after the clients were killed\n", emptying.elapsed());
  EXPECT_EQ(watcher.Release(hold), QString());
  EXPECT_TRUE(daemon.WaitForExit(60000)) << "instances are still filed";
  std::vector<std::string> log = daemon.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "3||Instance Count=0"), 1);
}

// A client that may hold this many objects, by the registry file. Under the address sanitizer the
// daemon runs several times slower: a fifth of them shows the same.
constexpr int kGreedyObjects = VENDRAKE_UNDER_ASAN ? 20000 : 100000;

TEST_F(LoadTest, AHundredThousandObjectsOfOneClientAreBoundedAndReleasedWhileOthersAreServed) {
  char bound[64];
  std::snprintf(bound, sizeof bound, "\"MAX_OBJECTS_PER_CONNECTION\"=dword:%08x", kGreedyObjects);
  Daemon::Options options;
  options.licenseLines = {"\"LOG_LEVEL\"=dword:00000000", bound, "\"MAX_OBJECTS_PER_USER\"=dword:00000000"};
  options.extraArguments = {QStringLiteral("--stay")};
  Daemon daemon(lan, 1, options);
  ASSERT_TRUE(daemon.Start()) << daemon.Output().toStdString();
  Client other(daemon.BusAddress());
  long rssIdle = daemon.RssKiB();

  auto greedy = std::make_unique<Client>(daemon.BusAddress());
  std::vector<QString> paths = greedy->CreateMany(QStringLiteral("Vendrake.Connection"), kGreedyObjects);
  ASSERT_EQ(static_cast<int>(paths.size()), kGreedyObjects)
      << greedy->LastError().errorMessage().toStdString();
  EXPECT_TRUE(greedy->Create(QStringLiteral("Vendrake.Public")).isEmpty());
  EXPECT_EQ(greedy->LastError().errorName(), QStringLiteral("org.freedesktop.DBus.Error.LimitsExceeded"));
  const QString& last = paths.back();
  greedy->Call(last, kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Greedy")});
  ASSERT_EQ(greedy->Call(last, kConnectionIface, QStringLiteral("StartNetworkValidation")).type(),
            QDBusMessage::ReplyMessage);
  ASSERT_TRUE(WaitUntil([&] { return other.NetCount(QStringLiteral("Greedy")) == 1; }));
  long rssHeld = daemon.RssKiB();

  // Whether the object at path still exists, as another client finds out: it is refused the call
  // while the object lives, and told there is no such object once it is gone.
  auto exists = [&](const QString& path) {
    return other.GetProperty(path, kConnectionIface, QStringLiteral("LicenseApplicationName")) ==
           QStringLiteral("<error org.freedesktop.DBus.Error.AccessDenied>");
  };
  greedy.reset();
  // Asks without pause: each answer comes in a gap between two slices of the release.
  QElapsedTimer releasing;
  QDeadlineTimer deadline(60000);
  while (exists(paths.front()) && !deadline.hasExpired()) {
  }
  ASSERT_FALSE(exists(paths.front())) << "the departure went unheard";
  releasing.start();
  // The release runs oldest first, in slices: the other client is answered before it has ended.
  EXPECT_TRUE(exists(last)) << "the whole release ran before the other client's call";

  EXPECT_TRUE(WaitUntil([&] { return !exists(last); }, 120000));
  std::printf("release of %d objects seen for %lld ms\n", kGreedyObjects, releasing.elapsed());
  EXPECT_TRUE(WaitUntil([&] { return other.NetCount(QStringLiteral("Greedy")) == 0; }));
  QString after = other.StartInstance(QStringLiteral("Editor"));
  EXPECT_FALSE(after.isEmpty()) << "the daemon no longer serves";
  EXPECT_EQ(other.Release(after), QString());
  long rssAfter = daemon.RssKiB();
  std::printf("daemon RSS idle %ld KiB, holding %d objects %ld KiB, after their release %ld KiB\n", rssIdle,
              kGreedyObjects, rssHeld, rssAfter);
  RecordProperty("rss_held_kib", static_cast<int>(rssHeld));
  RecordProperty("rss_after_kib", static_cast<int>(rssAfter));
}

}  // namespace
}  // namespace vendrake::host_test
