// The line at a cap on the real daemon, over its bus: LIMIT_ACTION queue with a cap of 1, and
// vendrakectl as the clients. A waiting start shows its place and is let in when the seat frees,
// a wait that runs out exits 75, a waiter killed leaves the line, and the bus shows the line.
#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <memory>

#include "daemon_env.h"

namespace vendrake::host_test {
namespace {

// Must equal the name under the limits key in the registry lines, or no cap applies to the started
// clients.
const QString kApp = QStringLiteral("Capped");

class QueueDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without namespaces or root, each test is skipped here rather than failing.
    if (std::string why = DaemonTestsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Daemon::Options options;
    // The first line sets log level 3, which writes the cap and seat lines checked later; the
    // second sets the limit action to queue and gives Capped a cap of 1.
    options.licenseLines = {
        "\"LOG_LEVEL\"=dword:00000003",
        "\"LIMIT_ACTION\"=\"queue\"\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\r\n"
        "\"Capped\"=dword:00000001"};
    // Keeps the daemon running between holders instead of exiting when idle.
    options.extraArguments = {QStringLiteral("--stay")};
    daemon = std::make_unique<Daemon>(lan, 1, std::move(options));
    ASSERT_TRUE(daemon->Start()) << daemon->Output().toStdString();
  }

  // vendrakectl run [wait] Capped -- sleep seconds, started.
  std::unique_ptr<QProcess> Run(const QString& wait, const QString& seconds) {
    // The process is started but not awaited; the caller owns it and decides when to kill it or
    // wait for it.
    auto p = std::make_unique<QProcess>();
    QStringList args{QStringLiteral("--address"), daemon->BusAddress(), QStringLiteral("run")};
    // An empty wait leaves the option out, so the start is made without asking to wait.
    if (!wait.isEmpty()) args << wait;
    args << kApp << QStringLiteral("--") << QStringLiteral("sleep") << seconds;
    p->start(QStringLiteral(VENDRAKECTL_PATH), args);
    EXPECT_TRUE(p->waitForStarted(5000));
    return p;
  }

  // (application, client, uid, place, waited ms) of each waiting start, as Line answers.
  QList<QVariantList> Line(Client& client) {
    QDBusMessage reply =
        client.Call(kRoot, QStringLiteral("com.orvane.Vendrake.Census"), QStringLiteral("Line"));
    QList<QVariantList> entries;
    // An error reply is read as an empty line, so a wait for isEmpty also ends on a failed call.
    if (reply.type() != QDBusMessage::ReplyMessage) return entries;
    const QDBusArgument arg = reply.arguments().value(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
      QString app, owner;
      int uid = 0;
      uint place = 0;
      qulonglong waited = 0;
      arg.beginStructure();
      // Fields are read in the order and types of the reply's structure (string, string, int,
      // uint, uint64); a mismatch here breaks the decoding.
      arg >> app >> owner >> uid >> place >> waited;
      arg.endStructure();
      entries.append({app, owner, uid, place, waited});
    }
    arg.endArray();
    return entries;
  }

  bool Holding(Client& client) {
    // Polls for up to 15 s until the census reports one running Capped.
    return WaitUntil([&] { return client.CensusText().startsWith(kApp + QStringLiteral("=1")); }, 15000);
  }

  SandboxLan lan{1};
  std::unique_ptr<Daemon> daemon;
};

TEST_F(QueueDaemonTest, AWaiterShowsItsPlaceIsLetInWhenTheSeatFreesAndTheBusShowsTheLine) {
  Client watcher(daemon->BusAddress());
  // Sleeping 60 s keeps the single seat taken for the whole test.
  auto holder = Run({}, QStringLiteral("60"));
  ASSERT_TRUE(Holding(watcher)) << watcher.CensusText().toStdString();

  // Longer than the bus's 25 s would allow is no matter here: the call has its own time-out.
  auto waiter = Run(QStringLiteral("--wait=2m"), QStringLiteral("0"));
  ASSERT_TRUE(WaitUntil([&] { return Line(watcher).size() == 1; }));
  QVariantList entry = Line(watcher).at(0);
  EXPECT_EQ(entry.at(0).toString(), kApp);
  // Place 1 means first in line.
  EXPECT_EQ(entry.at(3).toUInt(), 1u);
  ASSERT_TRUE(WaitUntil([&] {
    // Each poll consumes the stderr read so far, so the message must arrive whole within one read
    // to be seen.
    return waiter->readAllStandardError().contains("waiting for a seat of Capped: place 1");
  })) << "vendrakectl did not show its wait";
  // vendrakectl status and the metrics show the line too.
  QProcess status;
  status.start(QStringLiteral(VENDRAKECTL_PATH),
               {QStringLiteral("--address"), daemon->BusAddress(), QStringLiteral("status")});
  ASSERT_TRUE(status.waitForFinished(10000));
  const QString shown = QString::fromUtf8(status.readAllStandardOutput());
  EXPECT_TRUE(shown.contains(QStringLiteral("Waiting at this machine:\n  Capped  place 1  user ")))
      << shown.toStdString();
  QDBusMessage metrics =
      watcher.Call(kRoot, QStringLiteral("com.orvane.Vendrake.Census"), QStringLiteral("Metrics"));
  const QString text = metrics.arguments().value(0).toString();
  EXPECT_TRUE(text.contains(QStringLiteral("vendrake_waiting{application=\"Capped\"} 1")))
      << text.toStdString();

  // SIGKILL frees the seat without any release call; the daemon must notice the holder leave the
  // bus before it admits the waiter.
  kill(static_cast<pid_t>(holder->processId()), SIGKILL);
  holder->waitForFinished(5000);
  ASSERT_TRUE(waiter->waitForFinished(20000));
  // Exit code 0 means the waiter was admitted and its sleep 0 ran.
  EXPECT_EQ(waiter->exitCode(), 0) << waiter->readAllStandardError().toStdString();
  EXPECT_TRUE(Line(watcher).isEmpty());
  std::vector<std::string> log = daemon->Log();
  auto logged = [&](const std::string& text) {
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& e) { return e.find(text) != std::string::npos; });
  };
  EXPECT_TRUE(logged("Cap of Capped reached: 1 running, cap 1; waiting, place 1 in line..."));
  EXPECT_TRUE(logged("Seat of Capped free after"));
  QDBusMessage after =
      watcher.Call(kRoot, QStringLiteral("com.orvane.Vendrake.Census"), QStringLiteral("Metrics"));
  const QString afterText = after.arguments().value(0).toString();
  EXPECT_TRUE(afterText.contains(QStringLiteral("vendrake_waiting{application=\"Capped\"} 0")))
      << afterText.toStdString();
  // One completed wait is counted once the seat was handed over.
  EXPECT_TRUE(afterText.contains(QStringLiteral("vendrake_wait_seconds_count{application=\"Capped\"} 1")))
      << afterText.toStdString();
}

TEST_F(QueueDaemonTest, AWaitThatRunsOutExits75AndAKilledWaiterLeavesTheLine) {
  Client watcher(daemon->BusAddress());
  auto holder = Run({}, QStringLiteral("60"));
  ASSERT_TRUE(Holding(watcher));

  // A one-second wait against a holder that sleeps 60 s runs out, so vendrakectl exits 75 and the
  // refusal is counted with reason timeout.
  auto brief = Run(QStringLiteral("--wait=1"), QStringLiteral("0"));
  ASSERT_TRUE(brief->waitForFinished(15000));
  EXPECT_EQ(brief->exitCode(), 75) << brief->readAllStandardError().toStdString();
  QDBusMessage metrics =
      watcher.Call(kRoot, QStringLiteral("com.orvane.Vendrake.Census"), QStringLiteral("Metrics"));
  EXPECT_TRUE(metrics.arguments().value(0).toString().contains(
      QStringLiteral("vendrake_refused_starts_by_reason_total{application=\"Capped\",reason=\"timeout\"} 1")))
      << metrics.arguments().value(0).toString().toStdString();

  // --wait with no duration; this waiter stays in line until it is killed.
  auto killed = Run(QStringLiteral("--wait"), QStringLiteral("0"));
  ASSERT_TRUE(WaitUntil([&] { return Line(watcher).size() == 1; }));
  // Killed so it cannot leave the line itself: the daemon must see it leave the bus and drop its
  // place.
  kill(static_cast<pid_t>(killed->processId()), SIGKILL);
  killed->waitForFinished(5000);
  EXPECT_TRUE(WaitUntil([&] { return Line(watcher).isEmpty(); }));
  // Nothing of the killed waiter was filed: the holder alone runs.
  EXPECT_TRUE(watcher.CensusText().startsWith(kApp + QStringLiteral("=1")))
      << watcher.CensusText().toStdString();
  std::vector<std::string> log = daemon->Log();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& e) {
    return e.find("Start of Capped left the line after") != std::string::npos;
  }));
  // The holder is killed because its 60 s sleep would otherwise outlast the test.
  kill(static_cast<pid_t>(holder->processId()), SIGKILL);
  holder->waitForFinished(5000);
}

}  // namespace
}  // namespace vendrake::host_test
