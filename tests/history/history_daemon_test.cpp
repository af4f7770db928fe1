// The history with the daemon, on sandbox LANs of its own: a daemon killed with SIGKILL while it
// records a flood of changes, again and again; the faults of the history file (its directory
// missing, a read-only or full file system in a private mount namespace, a corrupt file, a second
// daemon on the same file), none of which stops the census; and three hosts whose instances are
// started by several users, read back with vendrakectl report, who and --chart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QThread>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "census/protocol.h"
#include "census_peer.h"
#include "ctl/report_chart.h"
#include "daemon_env.h"
#include "sandbox_host.h"
#include "sanitizer.h"
#include "vendrake/history.h"


namespace vendrake::host_test {
namespace {

const QString kHistoryIface = QStringLiteral("com.orvane.Vendrake.History");

std::string HistoryFileLine(const std::string& file) { return "\"HistoryFile\"=\"" + file + "\""; }

// The history file as SQLite reads it once the daemon is gone.
class HistoryFile {
 public:
  explicit HistoryFile(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~HistoryFile() { sqlite3_close(db_); }

  std::vector<std::string> Column(const std::string& sql, const std::vector<std::string>& args = {}) {
    std::vector<std::string> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return values;
    }
    for (size_t i = 0; i < args.size(); ++i)
      sqlite3_bind_text(statement, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      values.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
    return values;
  }

  // The counts recorded for an application on one machine, in time order.
  std::vector<int> MachineCounts(const std::string& app, const std::string& machine) {
    std::vector<int> counts;
    for (const std::string& c :
         Column("SELECT c.count FROM machine_counts c JOIN applications a ON a.id = c.app "
                "JOIN machines m ON m.id = c.machine WHERE a.name = ?1 AND m.address = ?2 ORDER BY c.at_ms",
                {app, machine}))
      counts.push_back(std::stoi(c));
    return counts;
  }

 private:
  sqlite3* db_ = nullptr;
};

// The sessions and instances of a history file, for a failure's message.
std::string DescribeSessions(const std::string& file) {
  HistoryFile history(file);
  std::string text;
  for (const std::string& row : history.Column("SELECT id || ' run ' || run || ' from ' || started_ms || ' seen until ' || "
                                               "seen_until_ms || ' ended ' || IFNULL(ended_ms, '-') || ' ' || "
                                               "IFNULL(end_reason, '') FROM sessions"))
    text += "session " + row + "\n";
  for (const std::string& row : history.Column("SELECT run || '/' || handle || ' ' || start_ms || '..' || "
                                               "IFNULL(end_ms, '-') || ' ' || IFNULL(how, '') FROM instances"))
    text += "instance " + row + "\n";
  return text;
}

// Lines of text that contain part.
int CountLines(const QString& text, const QString& part) {
  int n = 0;
  for (const QString& line : text.split(QLatin1Char('\n')))
    if (line.contains(part)) ++n;
  return n;
}

int CountEntries(const std::vector<std::string>& entries, const std::string& prefix,
                 const std::string& part) {
  int n = 0;
  for (const std::string& e : entries)
    if (e.rfind(prefix, 0) == 0 && e.find(part) != std::string::npos) ++n;
  return n;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// History.Status of a daemon: (file, recording, fault).
struct Status {
  QString file;
  bool recording = false;
  QString fault;
};

Status HistoryStatus(Client& client) {
  QDBusMessage reply = client.Call(kRoot, kHistoryIface, QStringLiteral("Status"));
  Status status;
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 3) {
    status.fault =
        QStringLiteral("no answer: ") + reply.errorName() + QLatin1Char(' ') + reply.errorMessage();
    return status;
  }
  status.file = reply.arguments().at(0).toString();
  status.recording = reply.arguments().at(1).toBool();
  status.fault = reply.arguments().at(2).toString();
  return status;
}

class HistoryDaemonTest : public ::testing::Test {
 protected:
  static Daemon::Options WithHistory(const std::string& file) {
    Daemon::Options options;
    options.extraArguments = {QStringLiteral("--stay")};
    options.licenseLines = {"\"LOG_LEVEL\"=dword:00000003"};
    options.orvaneLines = {HistoryFileLine(file)};
    return options;
  }

  TempDir state_;
};

// Every round: a daemon records a peer's rising count, two to three changes every ten
// milliseconds, and is killed with SIGKILL at some moment of the flood. The file is sound after
// every kill, holds the count as it rose without a step back, and holds it up to the last batch:
// everything heard more than the batch's second (and a margin for a busy machine) before the kill.
TEST_F(HistoryDaemonTest, AKilledDaemonLeavesASoundFileWithEveryChangeUpToItsLastBatch) {
  SandboxLan lan(2);
  const std::string file = state_.File("history.db");
  const std::string peerAddress = lan.Address(2);
  std::mt19937 random(5);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string app = "Flood" + std::to_string(round);
    Daemon daemon(lan, 1, WithHistory(file));
    ASSERT_TRUE(daemon.Start()) << daemon.Output().toStdString();
    Client client(daemon.BusAddress());
    ASSERT_FALSE(client.StartInstance(QStringLiteral("Editor")).isEmpty());

    CensusPeer peer(lan, 2);
    QElapsedTimer clock;
    clock.start();
    const qint64 killAt = 3500 + static_cast<qint64>(random() % 2000);
    std::vector<qint64> sentAt;  // sentAt[k - 1]: when count k was sent
    while (clock.elapsed() < killAt) {
      for (int i = 0; i < 2 + static_cast<int>(sentAt.size() % 2); ++i) {
        sentAt.push_back(clock.elapsed());
        peer.Send("APP_INF#" + app + "|0|" + std::to_string(sentAt.size()));
      }
      QThread::msleep(10);
    }
    ASSERT_EQ(kill(static_cast<pid_t>(daemon.Pid()), SIGKILL), 0);
    ASSERT_TRUE(daemon.WaitForExit(10000));

    HistoryFile history(file);
    EXPECT_EQ(history.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    std::vector<int> counts = history.MachineCounts(app, peerAddress);
    ASSERT_FALSE(counts.empty());
    for (size_t i = 1; i < counts.size(); ++i) ASSERT_LT(counts[i - 1], counts[i]) << "row " << i;
    EXPECT_LE(counts.back(), static_cast<int>(sentAt.size()));
    const qint64 surelyWritten = killAt - 3000;
    const int heardBefore =
        static_cast<int>(std::upper_bound(sentAt.begin(), sentAt.end(), surelyWritten) - sentAt.begin());
    EXPECT_GE(counts.back(), heardBefore) << "of " << sentAt.size() << " sent in " << killAt << " ms";
    // The rounds before this one are all still there.
    for (int before = 0; before < round; ++before)
      EXPECT_FALSE(history.MachineCounts("Flood" + std::to_string(before), peerAddress).empty()) << before;
  }
}

// A daemon stopped with SIGTERM ends its running instances as "service stopped"; started again on
// the same file, it reports what it recorded before and the time between as not seen.
TEST_F(HistoryDaemonTest, HistorySurvivesARestartAndTheTimeBetweenIsNotSeen) {
  SandboxLan lan(1);
  const std::string file = state_.File("history.db");
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  {
    Daemon daemon(lan, 1, WithHistory(file));
    ASSERT_TRUE(daemon.Start()) << daemon.Output().toStdString();
    Client client(daemon.BusAddress());
    ASSERT_FALSE(client.StartInstance(QStringLiteral("Editor")).isEmpty());
    ASSERT_FALSE(client.StartInstance(QStringLiteral("Editor")).isEmpty());
    // Both run together for a while (times are whole milliseconds).
    QThread::msleep(100);
    ASSERT_EQ(kill(static_cast<pid_t>(daemon.Pid()), SIGTERM), 0);
    ASSERT_TRUE(daemon.WaitForExit(10000));
  }
  QThread::msleep(1500);
  Daemon daemon(lan, 1, WithHistory(file));
  ASSERT_TRUE(daemon.Start()) << daemon.Output().toStdString();
  Client client(daemon.BusAddress());
  ASSERT_FALSE(client.StartInstance(QStringLiteral("Calc")).isEmpty());
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  History history(Bus::AtAddress(daemon.BusAddress().toStdString()));
  std::vector<HistoryInstance> instances = history.Instances(before, now + 1);
  std::multiset<std::string> how;
  for (const HistoryInstance& i : instances) how.insert(i.Application + ": " + i.How);
  EXPECT_EQ(how,
            (std::multiset<std::string>{"Calc: ", "Editor: service stopped", "Editor: service stopped"}));
  HistoryReport report = history.Report({before, now + 1}, {"Editor"}, true);
  ASSERT_EQ(report.Steps.size(), 1u);
  EXPECT_EQ(report.Steps[0].Peak, 2) << DescribeSessions(file);
  // Not seen: the second and a half between the stop and the restart (and before the first start).
  ASSERT_FALSE(report.Unseen.empty());
  const HistoryPeriod& gap = report.Unseen.back();
  EXPECT_GE(gap.EndMs - gap.BeginMs, 1400);
  EXPECT_LT(gap.EndMs - gap.BeginMs, 10000);
}

// A warned start past a cap opens an overdraft, and the daemon keeps it in the history: its cap,
// its peak, and its end once the count has settled back at the cap; the report lists the cap too.
TEST_F(HistoryDaemonTest, AnOverdraftOfAWarnedStartIsKeptWithItsCapPeakAndEnd) {
  SandboxLan lan(1);
  const std::string file = state_.File("history.db");
  const int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  Daemon::Options options = WithHistory(file);
  options.licenseLines.push_back("\"LIMIT_ACTION\"=\"warn\"");
  options.licenseLines.push_back("");
  options.licenseLines.push_back("[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]");
  options.licenseLines.push_back("\"Editor\"=dword:00000001");
  Daemon daemon(lan, 1, options);
  ASSERT_TRUE(daemon.Start()) << daemon.Output().toStdString();
  Client client(daemon.BusAddress());
  ASSERT_FALSE(client.StartInstance(QStringLiteral("Editor")).isEmpty());
  const QString second = client.StartInstance(QStringLiteral("Editor"));
  ASSERT_FALSE(second.isEmpty()) << "a warned start goes on";
  ASSERT_EQ(client.Release(second), QString());

  History history(Bus::AtAddress(daemon.BusAddress().toStdString()));
  HistoryReport report;
  auto ended = [&] {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    report = history.Report({before, now + 1}, {"Editor"}, true);
    return report.Overdrafts.size() == 1 && report.Overdrafts[0].EndMs != 0;
  };
  // Ended after two seconds back at the cap, seen at the next tick and written in the next batch.
  ASSERT_TRUE(WaitUntil(ended, 15000)) << report.Overdrafts.size() << " overdrafts\n" << DescribeSessions(file);
  const HistoryOverdraft& o = report.Overdrafts[0];
  EXPECT_EQ(o.Application, "Editor");
  EXPECT_EQ(o.Cap, 1);
  EXPECT_EQ(o.Peak, 2);
  EXPECT_GE(o.BeginMs, before);
  EXPECT_GT(o.EndMs, o.BeginMs);
  ASSERT_EQ(report.Caps.size(), 1u);
  EXPECT_EQ(report.Caps[0].Application, "Editor");
  EXPECT_EQ(report.Caps[0].Cap, 1);
}

// How a daemon's history file is spoiled, and what the daemon says of it.
struct FileFault {
  const char* what;
  // Runs the daemon in a mount namespace of its own with a tmpfs mounted at the history's
  // directory, with these mount options (empty: no tmpfs).
  const char* tmpfsOptions;
  bool missingDirectory;
  bool corruptFile;
  const char* said;  // on standard error and in the trace log at level 1
  bool recording;    // History.Status says it records
};

class HistoryFaultTest : public HistoryDaemonTest, public ::testing::WithParamInterface<FileFault> {};

TEST_P(HistoryFaultTest, TheCensusGoesOnAndTheDaemonSaysWhatHappenedOnce) {
  const FileFault& fault = GetParam();
  SandboxLan lan(1);
  std::string dir = state_.File("state");
  std::filesystem::create_directory(dir);
  std::string file = fault.missingDirectory ? state_.File("missing/history.db") : dir + "/history.db";
  if (fault.corruptFile) {
    std::ofstream(file, std::ios::binary) << std::string(8192, '\x5a');
  }
  Daemon::Options options = WithHistory(file);
  if (fault.tmpfsOptions[0] != '\0') {
    options.wrapper = {QStringLiteral("unshare"),
                       QStringLiteral("--mount"),
                       QStringLiteral("--propagation"),
                       QStringLiteral("private"),
                       QStringLiteral("sh"),
                       QStringLiteral("-c"),
                       QStringLiteral("mount -t tmpfs -o %1 vendrake-history \"$0\" && exec \"$@\"")
                           .arg(QLatin1String(fault.tmpfsOptions)),
                       QString::fromStdString(dir)};
  }
  Daemon daemon(lan, 1, options);
  ASSERT_TRUE(daemon.Start()) << daemon.Output().toStdString();
  Client client(daemon.BusAddress());
  ASSERT_FALSE(client.StartInstance(QStringLiteral("Editor")).isEmpty())
      << client.LastError().errorMessage().toStdString();
  ASSERT_FALSE(client.StartInstance(QStringLiteral("Editor")).isEmpty());
  EXPECT_EQ(client.NetCount(QStringLiteral("Editor")), 2);

  Status status = HistoryStatus(client);
  EXPECT_EQ(status.file.toStdString(), file);
  EXPECT_EQ(status.recording, fault.recording) << status.fault.toStdString();
  // Who runs what is known whatever became of the file.
  QDBusMessage running = client.Call(kRoot, kHistoryIface, QStringLiteral("Running"));
  EXPECT_EQ(running.type(), QDBusMessage::ReplyMessage) << running.errorMessage().toStdString();

  const QString said = QString::fromLatin1(fault.said);
  EXPECT_TRUE(WaitUntil([&] { return daemon.ErrorOutput().contains(said); }, 5000))
      << daemon.Output().toStdString();
  EXPECT_EQ(CountLines(daemon.ErrorOutput(), QStringLiteral("vendrake: history:")), 1)
      << daemon.Output().toStdString();
  EXPECT_EQ(CountEntries(daemon.Log(), "1|", fault.said), 1);
  if (fault.corruptFile) {
    int asides = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
      asides += entry.path().filename().string().rfind("history.db.corrupt-", 0) == 0;
    EXPECT_EQ(asides, 1);
    // The bytes moved aside are the old file's, never deleted.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      if (entry.path().filename().string().rfind("history.db.corrupt-", 0) == 0) {
        EXPECT_EQ(std::filesystem::file_size(entry.path()), 8192u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, HistoryFaultTest,
    ::testing::Values(FileFault{"missing directory", "", true, false, "does not exist", false},
                      FileFault{"read-only file system", "ro,size=1m", false, false, "Read-only file system",
                                false},
                      FileFault{"full file system", "size=8k", false, false, "the disk is full", false},
                      FileFault{"corrupt file", "", false, true, "was corrupt; it was moved aside to", true}),
    [](const ::testing::TestParamInfo<FileFault>& info) {
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// A LAN host names a fresh application, as long as the wire allows, in every other datagram, each
// gone again a fifth of a second later, 500 names a second (a thousand datagrams): the daemon's
// history file stays within HistoryMaxMegabytes, that is said once, the census goes on, and the
// daemon's memory does not grow with the names.
TEST_F(HistoryDaemonTest, AFloodOfFreshNamesFromTheLanKeepsTheFileWithinItsBound) {
  SandboxLan lan(2);
  const std::string file = state_.File("history.db");
  Daemon::Options options = WithHistory(file);
  options.orvaneLines.push_back("\"HistoryMaxMegabytes\"=dword:00000001");
  Daemon daemon(lan, 1, options);
  ASSERT_TRUE(daemon.Start()) << daemon.Output().toStdString();
  Client client(daemon.BusAddress());
  ASSERT_FALSE(client.StartInstance(QStringLiteral("Editor")).isEmpty());
  CensusPeer peer(lan, 2);
  QThread::msleep(1500);
  const long rssBefore = daemon.RssKiB();
  QElapsedTimer clock;
  clock.start();
  int names = 0;
  // Long names, as the wire allows, so that a few seconds' flood is past the bound.
  auto name = [](int n) { return "Flood" + std::to_string(n) + "-" + std::string(150, 'x'); };
  // The flood goes on until the daemon says its file reached the bound, and a thousand names past
  // it (a loaded machine sends more slowly), within bounds of its own in time and names.
  int pastBound = -1;
  while (clock.elapsed() < 40'000 && names < 20'000 && (pastBound < 0 || names < pastBound + 1000)) {
    for (int i = 0; i < 5; ++i, ++names) {
      peer.Send("APP_INF#" + name(names) + "|0|1");
      if (names >= 100) peer.Send("APP_INF#" + name(names - 100) + "|0|0");
    }
    if (pastBound < 0 && names % 250 == 0 && CountEntries(daemon.Log(), "1|", "reached its bound of 1 MiB") > 0)
      pastBound = names;
    QThread::msleep(10);
  }
  ASSERT_GE(pastBound, 0) << names << " names sent and the bound not reached\n" << Joined(daemon.Log());
  // The last falls settle and the batches after them are written.
  QThread::msleep(4000);
  const long rssAfter = daemon.RssKiB();
  ASSERT_TRUE(daemon.Running());
  EXPECT_EQ(CountEntries(daemon.Log(), "1|", "reached its bound of 1 MiB"), 1) << Joined(daemon.Log());
  std::error_code ec;
  // At most one batch (a second of the flood) past the bound.
  EXPECT_LE(std::filesystem::file_size(file, ec), 1024u * 1024 + 256 * 1024)
      << names << " names sent\n"
      << DescribeSessions(file) << HistoryFile(file).Column("SELECT COUNT(*) FROM applications")[0]
      << " applications, " << HistoryFile(file).Column("PRAGMA freelist_count")[0]
      << " free pages, auto_vacuum " << HistoryFile(file).Column("PRAGMA auto_vacuum")[0] << "\n"
      << Joined(daemon.Log());
  EXPECT_FALSE(ec);
  HistoryFile history(file);
  EXPECT_EQ(history.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // The newest names are there, the oldest gone, and this machine's Editor, which held all along.
  EXPECT_TRUE(history.Column("SELECT name FROM applications WHERE name LIKE 'Flood0-%'").empty());
  EXPECT_FALSE(history.Column("SELECT name FROM applications WHERE name = 'Editor'").empty());
#if !VENDRAKE_UNDER_ASAN
  // Freed memory stays with the process under the address sanitizer; without it, what the names
  // took is given back to the allocator's pool rather than kept.
  EXPECT_LT(rssAfter - rssBefore, 48 * 1024) << rssBefore << " KiB before, " << rssAfter << " KiB after";
#else
  (void)rssBefore;
  (void)rssAfter;
#endif
}

// Two daemons (each with its own bus) pointed at one file: the second runs without history and
// says who holds the file; both count.
TEST_F(HistoryDaemonTest, ASecondDaemonOnTheSameFileSaysSoAndCountsWithoutHistory) {
  SandboxLan lan(2);
  const std::string file = state_.File("history.db");
  Daemon first(lan, 1, WithHistory(file));
  ASSERT_TRUE(first.Start()) << first.Output().toStdString();
  Daemon second(lan, 2, WithHistory(file));
  ASSERT_TRUE(second.Start()) << second.Output().toStdString();
  Client one(first.BusAddress()), two(second.BusAddress());
  ASSERT_FALSE(one.StartInstance(QStringLiteral("Editor")).isEmpty());
  ASSERT_FALSE(two.StartInstance(QStringLiteral("Editor")).isEmpty());
  EXPECT_TRUE(WaitUntil(
      [&] {
        return one.NetCount(QStringLiteral("Editor")) == 2 && two.NetCount(QStringLiteral("Editor")) == 2;
      },
      15000));
  EXPECT_TRUE(HistoryStatus(one).recording);
  Status refused = HistoryStatus(two);
  EXPECT_FALSE(refused.recording);
  const QString holder =
      QStringLiteral("another Vendrake service records into it (process %1)").arg(first.Pid());
  EXPECT_TRUE(refused.fault.contains(holder)) << refused.fault.toStdString();
  EXPECT_TRUE(WaitUntil([&] { return second.ErrorOutput().contains(holder); }, 5000))
      << second.Output().toStdString();
  EXPECT_EQ(CountLines(first.ErrorOutput(), QStringLiteral("vendrake: history:")), 0)
      << first.Output().toStdString();
}

// A process that holds instances of app on a daemon's bus as user, until it is killed.
class Holder {
 public:
  Holder(const QString& busAddress, const QString& user, const QString& app, int instances) {
    process_.start(QStringLiteral("runuser"),
                   {QStringLiteral("-u"), user, QStringLiteral("--"), QStringLiteral(VENDRAKE_TEST_CLIENT),
                    busAddress, app, QString::number(instances)});
  }
  ~Holder() { Kill(); }
  bool Ready() {
    return WaitUntil(
               [&] {
                 output_ += process_.readAllStandardOutput();
                 return output_.contains("ready") || process_.state() == QProcess::NotRunning;
               },
               30000) &&
           output_.contains("ready");
  }
  qint64 Pid() const { return process_.processId(); }
  QString Output() const { return QString::fromLocal8Bit(output_); }
  void Kill() {
    if (process_.state() == QProcess::NotRunning) return;
    process_.kill();
    process_.waitForFinished(10000);
  }

 private:
  QProcess process_;
  QByteArray output_;
};

// vendrakectl against a daemon's bus: its standard output, or empty with the failure recorded.
std::string Ctl(const Daemon& daemon, const QStringList& args) {
  QProcess ctl;
  ctl.start(QStringLiteral(VENDRAKECTL_PATH),
            QStringList{QStringLiteral("--address"), daemon.BusAddress()} + args);
  if (!ctl.waitForFinished(30000) || ctl.exitCode() != 0) {
    ADD_FAILURE() << "vendrakectl " << args.join(' ').toStdString() << ": "
                  << QString::fromLocal8Bit(ctl.readAllStandardError()).toStdString();
    return {};
  }
  return ctl.readAllStandardOutput().toStdString();
}

// vendrakectl against a daemon's bus that is to fail: its exit status and standard error.
std::pair<int, std::string> CtlFailing(const Daemon& daemon, const QStringList& args) {
  QProcess ctl;
  ctl.start(QStringLiteral(VENDRAKECTL_PATH),
            QStringList{QStringLiteral("--address"), daemon.BusAddress()} + args);
  if (!ctl.waitForFinished(30000)) return {-1, "vendrakectl did not end"};
  return {ctl.exitCode(), QString::fromLocal8Bit(ctl.readAllStandardError()).toStdString()};
}

// vendrakectl who --json against a daemon's bus as another user: the list, or null with the
// failure recorded.
nlohmann::json WhoAs(const Daemon& daemon, const char* user) {
  QProcess ctl;
  ctl.start(QStringLiteral("runuser"),
            {QStringLiteral("-u"), QString::fromLatin1(user), QStringLiteral("--"), QStringLiteral(VENDRAKECTL_PATH),
             QStringLiteral("--address"), daemon.BusAddress(), QStringLiteral("who"), QStringLiteral("--json")});
  if (!ctl.waitForFinished(30000) || ctl.exitCode() != 0) {
    ADD_FAILURE() << "vendrakectl who as " << user << ": "
                  << QString::fromLocal8Bit(ctl.readAllStandardError()).toStdString();
    return nullptr;
  }
  return nlohmann::json::parse(ctl.readAllStandardOutput().toStdString(), nullptr, false);
}

// The highest peak of each application in a --json report.
std::map<std::string, int> Peaks(const std::string& json) {
  std::map<std::string, int> peaks;
  if (json.empty()) return peaks;
  nlohmann::json report = nlohmann::json::parse(json);
  for (const auto& app : report["applications"]) {
    int peak = 0;
    for (const auto& step : app["steps"])
      if (step["peak"].is_number()) peak = std::max(peak, step["peak"].get<int>());
    peaks[app["name"].get<std::string>()] = peak;
  }
  return peaks;
}

// The parent process of pid, or 0.
qint64 ParentOf(uint32_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "PPid:") {
      qint64 parent = 0;
      status >> parent;
      return parent;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

// (application, user) of each running instance in who --json, sorted.
std::multiset<std::pair<std::string, std::string>> Who(const std::string& json) {
  std::multiset<std::pair<std::string, std::string>> who;
  if (json.empty()) return who;
  for (const auto& instance : nlohmann::json::parse(json))
    who.insert({instance["application"].get<std::string>(), instance["user"].get<std::string>()});
  return who;
}

// Three hosts, each with its own daemon, bus (as the system bus: every local user may call) and
// history; several users start and end instances. Every host's report shows the network's peaks,
// each host's --local report and who its own instances and their users; the chart draws a line
// per application.
TEST_F(HistoryDaemonTest, ThreeHostsReportTheNetworksPeaksAndWhoRanWhatAsWhichUser) {
  SandboxLan lan(3);
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::vector<std::unique_ptr<Client>> clients;
  for (int host = 1; host <= 3; ++host) {
    Daemon::Options options = WithHistory(state_.File("history" + std::to_string(host) + ".db"));
    options.busPolicy = VENDRAKE_DBUS_POLICY;
    daemons.push_back(std::make_unique<Daemon>(lan, host, options));
    ASSERT_TRUE(daemons.back()->Start()) << daemons.back()->Output().toStdString();
    clients.push_back(std::make_unique<Client>(daemons.back()->BusAddress()));
  }
  auto hold = [&](int host, const char* user, const char* app, int n) {
    auto holder = std::make_unique<Holder>(daemons[host - 1]->BusAddress(), QString::fromLatin1(user),
                                           QString::fromLatin1(app), n);
    EXPECT_TRUE(holder->Ready()) << user << " on host " << host << ": " << holder->Output().toStdString();
    return holder;
  };
  auto editorsDaemon = hold(1, "daemon", "Editor", 2);
  auto calcBin = hold(1, "bin", "Calc", 1);
  auto editorNobody = hold(2, "nobody", "Editor", 1);
  auto editorBin = hold(3, "bin", "Editor", 1);
  auto calcNobody = hold(3, "nobody", "Calc", 2);
  for (auto& client : clients)
    EXPECT_TRUE(WaitUntil(
        [&] {
          return client->NetCount(QStringLiteral("Editor")) == 4 &&
                 client->NetCount(QStringLiteral("Calc")) == 3;
        },
        20000));
  // Host 1's two editors leave (their client is killed), host 3's calculators end too.
  editorsDaemon->Kill();
  calcNobody->Kill();
  for (auto& client : clients)
    EXPECT_TRUE(WaitUntil(
        [&] {
          return client->NetCount(QStringLiteral("Editor")) == 2 &&
                 client->NetCount(QStringLiteral("Calc")) == 1;
        },
        20000));

  const QStringList report = {QStringLiteral("report"), QStringLiteral("--since"), QStringLiteral("-1h"),
                              QStringLiteral("--by"),   QStringLiteral("hour"),    QStringLiteral("--json")};
  for (int host = 1; host <= 3; ++host) {
    SCOPED_TRACE("host " + std::to_string(host));
    const Daemon& d = *daemons[host - 1];
    EXPECT_EQ(Peaks(Ctl(d, report)), (std::map<std::string, int>{{"Calc", 3}, {"Editor", 4}}));
  }
  EXPECT_EQ(Peaks(Ctl(*daemons[0], report + QStringList{QStringLiteral("--local")})),
            (std::map<std::string, int>{{"Calc", 1}, {"Editor", 2}}));
  // A young history: a day's report starts at its first record and says so; a name it does not
  // know is an error that lists those it does.
  const std::string day =
      Ctl(*daemons[0], {QStringLiteral("report"), QStringLiteral("--since"), QStringLiteral("-1d")});
  EXPECT_NE(day.find("\nThe history begins at "), std::string::npos) << day;
  EXPECT_EQ(
      CtlFailing(*daemons[0], report + QStringList{QStringLiteral("--app"), QStringLiteral("nosuch")}),
      (std::pair<int, std::string>{
          1, "vendrakectl: report: the history names no application 'nosuch'; it names Calc, Editor\n"}));
  EXPECT_EQ(Peaks(Ctl(*daemons[1], report + QStringList{QStringLiteral("--local")})),
            (std::map<std::string, int>{{"Editor", 1}}));
  EXPECT_EQ(Peaks(Ctl(*daemons[2], report + QStringList{QStringLiteral("--local")})),
            (std::map<std::string, int>{{"Calc", 2}, {"Editor", 1}}));

  using Running = std::multiset<std::pair<std::string, std::string>>;
  const QStringList who = {QStringLiteral("who"), QStringLiteral("--json")};
  EXPECT_EQ(Who(Ctl(*daemons[0], who)), (Running{{"Calc", "bin"}}));
  EXPECT_EQ(Who(Ctl(*daemons[1], who)), (Running{{"Editor", "nobody"}}));
  EXPECT_EQ(Who(Ctl(*daemons[2], who)), (Running{{"Editor", "bin"}}));
  // Another user sees who runs what since when, not the command line; its owner and root see it.
  {
    nlohmann::json asNobody = WhoAs(*daemons[2], "nobody");
    ASSERT_TRUE(asNobody.is_array() && asNobody.size() == 1u) << asNobody.dump();
    EXPECT_EQ(asNobody[0]["user"], "bin");
    EXPECT_EQ(asNobody[0]["application"], "Editor");
    EXPECT_EQ(asNobody[0]["command"], "");
    EXPECT_EQ(asNobody[0]["pid"], 0);
    EXPECT_EQ(asNobody[0]["handle"], 0);
    nlohmann::json asBin = WhoAs(*daemons[2], "bin");
    ASSERT_TRUE(asBin.is_array() && asBin.size() == 1u) << asBin.dump();
    EXPECT_NE(asBin[0]["command"].get<std::string>().find(" Editor 1"), std::string::npos) << asBin.dump();
    nlohmann::json asRoot = nlohmann::json::parse(Ctl(*daemons[2], who), nullptr, false);
    ASSERT_TRUE(asRoot.is_array() && asRoot.size() == 1u);
    EXPECT_EQ(asRoot[0]["command"], asBin[0]["command"]);
  }
  // Who ran what, ended or not, with how it ended.
  std::vector<HistoryInstance> ended = History(Bus::AtAddress(daemons[0]->BusAddress().toStdString()))
                                           .Instances(0, std::numeric_limits<int64_t>::max());
  std::multiset<std::string> how;
  for (const HistoryInstance& i : ended) how.insert(i.Application + " " + i.User + " " + i.How);
  EXPECT_EQ(how, (std::multiset<std::string>{"Calc bin ", "Editor daemon client left the bus",
                                             "Editor daemon client left the bus"}));
  for (const HistoryInstance& i : ended) {
    if (i.User != "bin") continue;
    // The client runuser started for bin.
    EXPECT_EQ(ParentOf(i.Pid), calcBin->Pid()) << i.Pid;
    EXPECT_NE(i.Command.find("host_test_client"), std::string::npos) << i.Command;
    EXPECT_NE(i.Command.find(" Calc 1"), std::string::npos) << i.Command;
  }

  // The chart: its size, and one line per application inside its plot area.
  std::string chart = state_.File("use.png");
  Ctl(*daemons[0],
      {QStringLiteral("report"), QStringLiteral("--since"), QStringLiteral("-1h"), QStringLiteral("--by"),
       QStringLiteral("hour"), QStringLiteral("--chart"), QString::fromStdString(chart)});
  QImage image(QString::fromStdString(chart));
  ASSERT_EQ(image.size(), ctl::kChartSize);
  ctl::ReportView view;
  view.report.Steps = {{"Calc", 0, 3, 1, 1, 1}, {"Editor", 0, 4, 1, 1, 1}};
  QRect plot = ctl::ChartPlotArea(view, image.size());
  std::set<size_t> lines;
  for (int y = plot.top(); y <= plot.bottom(); ++y)
    for (int x = plot.left(); x <= plot.right(); ++x)
      for (size_t n = 0; n < 10; ++n)
        if (image.pixel(x, y) == ctl::ChartColor(n).rgb()) lines.insert(n);
  EXPECT_EQ(lines, (std::set<size_t>{0, 1}));
}

}  // namespace
}  // namespace vendrake::host_test

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) {
    std::string why = vendrake::host_test::DaemonTestsUnavailable();
    if (!why.empty()) {
      std::printf("skipped: %s\n", why.c_str());
      return 77;
    }
  }
  // The chart's check reads the palette through Qt's GUI types, on the offscreen platform.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
