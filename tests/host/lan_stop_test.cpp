// A daemon that stops on a sandbox LAN of two hosts, asked to by a signal or because it lost its
// bus: it releases every instance first, so its peer hears the counts go to 0 at once instead of
// counting them until the request cycle forgets the silent machine.
#include <gtest/gtest.h>
#include <signal.h>

#include <QDBusMessage>
#include <algorithm>
#include <memory>
#include <string>

#include "daemon_env.h"

namespace vendrake::host_test {
namespace {

enum class Stop { kSignal, kKillTheBus, kOversizedReply };

struct StopCase {
  const char* name;
  Stop how;
  int signal = 0;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class DaemonStopTest : public ::testing::TestWithParam<StopCase> {
 protected:
  SandboxLan lan{2};
};

// The bus drops a connection that sends it a message above its limit: this one lets the daemon
// start and serve, but not answer an introspection that lists a thousand objects.
constexpr long kSmallMessageLimit = 16 * 1024;

TEST_P(DaemonStopTest, ReleasesEveryInstanceSoThePeerHearsTheCountsGoToZero) {
  const StopCase& c = GetParam();
  Daemon::Options options;
  options.licenseLines = {"\"LOG_LEVEL\"=dword:00000003"};
  Daemon::Options stoppingOptions = options;
  if (c.how == Stop::kOversizedReply) stoppingOptions.busLimits = {{"max_message_size", kSmallMessageLimit}};
  Daemon stopping(lan, 1, stoppingOptions);
  Daemon peer(lan, 2, options);
  ASSERT_TRUE(stopping.Start()) << stopping.Output().toStdString();
  ASSERT_TRUE(peer.Start()) << peer.Output().toStdString();
  Client local(stopping.BusAddress());
  Client remote(peer.BusAddress());
  ASSERT_FALSE(remote.StartInstance(QStringLiteral("Peer")).isEmpty());
  for (int i = 0; i < 2; ++i)
    ASSERT_FALSE(local.StartInstance(QStringLiteral("Editor")).isEmpty())
        << local.LastError().errorMessage().toStdString();
  ASSERT_TRUE(WaitUntil([&] { return remote.NetCount(QStringLiteral("Editor")) == 2; }, 30000));

  switch (c.how) {
    case Stop::kSignal:
      ASSERT_EQ(kill(static_cast<pid_t>(stopping.Pid()), c.signal), 0);
      break;
    case Stop::kKillTheBus:
      stopping.Bus().Kill();
      break;
    case Stop::kOversizedReply:
      ASSERT_EQ(local.CreateMany(QStringLiteral("Vendrake.Public"), 1000).size(), 1000u);
      local.Call(kRoot + QStringLiteral("/Public"), QStringLiteral("org.freedesktop.DBus.Introspectable"),
                 QStringLiteral("Introspect"));
      break;
  }

  // Far sooner than the 90 seconds after which the peer would forget a silent machine.
  EXPECT_TRUE(WaitUntil([&] { return remote.NetCount(QStringLiteral("Editor")) == 0; }, 15000))
      << remote.CensusText().toStdString();
  EXPECT_EQ(remote.NetCount(QStringLiteral("Peer")), 1);
  ASSERT_TRUE(stopping.WaitForExit(15000)) << "the daemon lives on";
  const QString errors = stopping.ErrorOutput();
  const QString lostBus = QStringLiteral("vendrake: lost the connection to the bus");
  if (c.how == Stop::kSignal) {
    EXPECT_EQ(stopping.ExitCode(), 0);
    EXPECT_FALSE(errors.contains(lostBus)) << errors.toStdString();
  } else {
    EXPECT_NE(stopping.ExitCode(), 0);
    EXPECT_EQ(errors.count(lostBus), 1) << errors.toStdString();
  }
  // An orderly end: the last instance ended the service, which closed its log.
  std::vector<std::string> log = stopping.Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "3||Instance Count=0"), 1);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().rfind("0||------ ", 0), 0u) << log.back();
}

INSTANTIATE_TEST_SUITE_P(Stops, DaemonStopTest,
                         ::testing::Values(StopCase{"Sighup", Stop::kSignal, SIGHUP},
                                           StopCase{"Sigint", Stop::kSignal, SIGINT},
                                           StopCase{"Sigterm", Stop::kSignal, SIGTERM},
                                           StopCase{"BusDaemonKilled", Stop::kKillTheBus},
                                           StopCase{"DroppedByTheBus", Stop::kOversizedReply}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendrake::host_test
