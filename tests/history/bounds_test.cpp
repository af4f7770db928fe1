// What a LAN host or a local user can make the history take: a flood of made-up names fills the
// file only to its bound, the oldest rows going first; one user's instances add at most so many
// rows an hour; command lines are cut and their secrets masked before they are kept.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "history/usage_report.h"
#include "history_fixture.h"

namespace vendrake::history {
namespace {

using testing::FakeClock;
using testing::kT0;
using testing::NotesSaying;
using testing::TempDir;

constexpr int64_t kMiB = 1024 * 1024;

int64_t FileBytes(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

InstanceRecord Life(int32_t handle, uint32_t uid, const std::string& user,
                    std::string command = "/usr/bin/app") {
  InstanceRecord r;
  r.application = "Editor";
  r.handle = handle;
  r.uid = uid;
  r.user = user;
  r.pid = 1000 + static_cast<uint32_t>(handle);
  r.command = std::move(command);
  return r;
}

// A LAN host names a new application at every round, as fast as the recorder writes; the file
// stays within its bound, what goes is the oldest, and what still holds stays.
TEST(HistoryBound, AFloodOfFreshNamesKeepsTheFileWithinItsBoundOldestFirst) {
  TempDir dir;
  FakeClock clock;
  std::vector<std::string> notes;
  const std::string file = dir.Path("history.db");
  RecorderOptions options = testing::TestOptions(file, clock, notes);
  options.bounds.maxBytes = 1 * kMiB;
  auto recorder = std::make_unique<HistoryRecorder>(options);
  recorder->OnServiceStarted();
  auto change = [&](const std::string& app, int32_t count, const std::string& machine) {
    CountChange c = testing::NetChange(app, count, machine);
    recorder->OnCensusChanged(std::span<const CountChange>(&c, 1));
  };
  // Editor runs on this machine from the start and all along.
  change("Editor", 2, "10.0.0.1");
  // 24,000 made-up names, 20 a second on a host of their own, each counted for a second: twenty
  // minutes of a flood, some 100,000 rows.
  constexpr int kNames = 24'000;
  size_t mostFollowed = 0;
  int64_t mostUsed = 0;
  for (int i = 0; i < kNames; ++i) {
    clock.now = kT0 + 1000 + static_cast<int64_t>(i) * 50;
    change("Flood" + std::to_string(i), 1, "10.9.0.9");
    if (i >= 20) change("Flood" + std::to_string(i - 20), 0, "10.9.0.9");
    if (i % 40 == 0) {
      recorder->Tick(clock.now);
      mostFollowed = std::max(mostFollowed, recorder->SeriesFollowed());
      mostUsed = std::max(mostUsed, recorder->Figures().usedBytes);
    }
  }
  clock.now += 5000;
  recorder->Tick(clock.now);

  EXPECT_LE(mostUsed, kMiB) << "the file's pages after a batch";
  EXPECT_LE(FileBytes(file), kMiB + 64 * 1024);
  // SQLite's log beside it is emptied at each checkpoint (about every 4 MiB written).
  EXPECT_LE(FileBytes(file + "-wal"), 5 * kMiB);
  EXPECT_LT(mostFollowed, 10'000u);
  HistoryFigures figures = recorder->Figures();
  EXPECT_GT(figures.trims, 1u);
  EXPECT_GT(figures.rowsTrimmed, 40'000u);
  // Said once, however often the bound was reached within the hour.
  EXPECT_EQ(NotesSaying(notes, "reached its bound of 1 MiB"), 1u);

  HistoryStore& store = *recorder->Store();
  // The oldest names are gone with their rows, the newest are all there.
  EXPECT_FALSE(store.Application("Flood0").has_value());
  ASSERT_TRUE(store.Application("Flood" + std::to_string(kNames - 1)).has_value());
  const int64_t kept = store.database().QueryInt("SELECT COUNT(*) FROM applications");
  EXPECT_GT(kept, 2000);
  EXPECT_LT(kept, kNames / 2);
  // Editor's count, which held all along, is still known at the end of a report of the last minute.
  ReportQuery query;
  query.boundaries = {clock.now - 60'000, clock.now};
  query.applications = {"Editor"};
  UsageReport report = BuildUsageReport(store, query, clock.now);
  ASSERT_EQ(report.applications.size(), 1u);
  EXPECT_EQ(report.applications[0].steps[0].peak, 2);
  EXPECT_EQ(report.applications[0].steps[0].inUseMs, 60'000);
}

TEST(HistoryBound, AFileAlreadyPastALowerBoundIsTrimmedWhenItIsOpened) {
  TempDir dir;
  FakeClock clock;
  std::vector<std::string> notes;
  const std::string file = dir.Path("history.db");
  {
    // Half a day in which 24,000 names came and went, 20 every 40 seconds.
    auto recorder = testing::MakeRecorder(file, clock, notes);
    recorder->OnServiceStarted();
    for (int i = 0; i < 24'000; i += 20) {
      std::vector<CountChange> changes;
      for (int k = i; k < i + 20; ++k) changes.push_back(testing::NetChange("App" + std::to_string(k), 1));
      for (int k = i - 20; k < i && k >= 0; ++k)
        changes.push_back(testing::NetChange("App" + std::to_string(k), 0));
      recorder->OnCensusChanged(changes);
      clock.now += 40'000;
      recorder->Tick(clock.now);
    }
    recorder->OnServiceStopped();
    EXPECT_GT(recorder->Store()->UsedBytes(), 2 * kMiB);
  }
  RecorderOptions options = testing::TestOptions(file, clock, notes);
  options.bounds.maxBytes = 1 * kMiB;
  clock.now += 1000;
  HistoryRecorder recorder(options);
  recorder.Tick(clock.now);
  EXPECT_LE(recorder.Store()->UsedBytes(), kMiB - kMiB / 8);
  EXPECT_EQ(NotesSaying(notes, "reached its bound of 1 MiB"), 1u);
  EXPECT_EQ(NotesSaying(notes, "is more than the bound"), 0u);
  // The last of the day is kept, the first gone.
  EXPECT_FALSE(recorder.Store()->Application("App0").has_value());
  EXPECT_TRUE(recorder.Store()->Application("App23999").has_value());
}

TEST(HistoryBound, CountsThatStillHoldAreKeptAndTheBoundThatCannotBeKeptIsSaid) {
  TempDir dir;
  FakeClock clock;
  std::vector<std::string> notes;
  RecorderOptions options = testing::TestOptions(dir.Path("history.db"), clock, notes);
  options.bounds.maxBytes = 1 * kMiB;
  HistoryRecorder recorder(options);
  recorder.OnServiceStarted();
  std::vector<CountChange> changes;
  for (int i = 0; i < 20'000; ++i) changes.push_back(testing::NetChange("App" + std::to_string(i), 1));
  recorder.OnCensusChanged(changes);
  clock.now += 2000;
  recorder.Tick(clock.now);
  EXPECT_EQ(NotesSaying(notes, "is more than the bound"), 1u) << (notes.empty() ? "" : notes.back());
  EXPECT_EQ(recorder.Store()->database().QueryInt("SELECT COUNT(*) FROM applications"), 20'000);
  EXPECT_EQ(recorder.Store()->database().QueryInt("SELECT COUNT(*) FROM net_counts"), 20'000);
}

// One local user files 10,000 instances in a few seconds, each with a long command line.
TEST(HistoryBound, TenThousandLivesOfOneUserAddTheirHoursBoundAndNoMore) {
  TempDir dir;
  FakeClock clock;
  std::vector<std::string> notes;
  RecorderOptions options = testing::TestOptions(dir.Path("history.db"), clock, notes);
  options.bounds.instancesPerUserHour = 1000;
  options.bounds.commandBytes = 256;
  options.bounds.keepSecrets = false;
  HistoryRecorder recorder(options);
  recorder.OnServiceStarted();
  const std::string longArgs(4000, 'x');
  int32_t handle = 0;
  for (int i = 0; i < 10'000; ++i) {
    clock.now = kT0 + i;
    recorder.OnInstanceStarted(Life(++handle, 1001, "mallory", "/usr/bin/app " + longArgs));
    recorder.OnInstanceEnded(handle, InstanceEnd::kRelease);
    if (i % 1000 == 0) recorder.Tick(clock.now);
    // Another user's instances in the same hour are theirs to count.
    if (i % 2000 == 0) recorder.OnInstanceStarted(Life(++handle, 1002, "ann", "/usr/bin/app --password=pw1"));
  }
  // Past the bound, an instance still runs and shows as running; only the file leaves it out.
  clock.now = kT0 + 20'000;
  recorder.OnInstanceStarted(Life(++handle, 1001, "mallory"));
  EXPECT_EQ(recorder.RunningInstances().size(), 6u);
  recorder.Tick(clock.now);
  recorder.Flush();

  HistoryStore& store = *recorder.Store();
  EXPECT_EQ(store.database().QueryInt("SELECT COUNT(*) FROM instances WHERE uid = 1001"), 1000);
  EXPECT_EQ(store.database().QueryInt("SELECT COUNT(*) FROM instances WHERE uid = 1002"), 5);
  EXPECT_EQ(store.database().QueryInt("SELECT MAX(LENGTH(command)) FROM instances"), 256);
  EXPECT_EQ(store.database().QueryInt("SELECT COUNT(*) FROM instances WHERE command LIKE '%pw1%'"), 0);
  EXPECT_EQ(recorder.Figures().instancesNotKept, 9001u);
  EXPECT_EQ(NotesSaying(notes, "user mallory (uid 1001) has started more than 1000 instances"), 1u);

  // The next hour the user's instances are kept again; the one left out ends unwritten.
  clock.now = kT0 + 3600 * 1000 + 1;
  recorder.OnInstanceEnded(handle, InstanceEnd::kTerminate);
  recorder.OnInstanceStarted(Life(++handle, 1001, "mallory"));
  recorder.Flush();
  EXPECT_EQ(store.database().QueryInt("SELECT COUNT(*) FROM instances WHERE uid = 1001"), 1001);
}

TEST(HistoryBound, CommandLinesAreMaskedAndCutAlsoWhereTheServiceShowsThemRunning) {
  TempDir dir;
  FakeClock clock;
  std::vector<std::string> notes;
  struct Case {
    bool keepSecrets;
    int32_t commandBytes;
    std::string kept;
  };
  const std::string command = "/usr/bin/db --password=TopSecret123 --name=orders";
  const Case cases[] = {
      {false, 256, "/usr/bin/db --password=*** --name=orders"},
      {true, 256, command},
      {false, 20, "/usr/bin/db --passwo"},
      {true, 30, "/usr/bin/db --password=TopSecr"},
      {false, 0, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    RecorderOptions options =
        testing::TestOptions(dir.Path("history" + std::to_string(++n) + ".db"), clock, notes);
    options.bounds.keepSecrets = c.keepSecrets;
    options.bounds.commandBytes = c.commandBytes;
    HistoryRecorder recorder(options);
    recorder.OnServiceStarted();
    recorder.OnInstanceStarted(Life(1, 0, "root", command));
    ASSERT_EQ(recorder.RunningInstances().size(), 1u);
    EXPECT_EQ(recorder.RunningInstances()[0].command, c.kept);
    recorder.Flush();
    std::vector<InstanceRecord> stored = recorder.Store()->Instances(0, INT64_MAX);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].command, c.kept);
  }
}

}  // namespace
}  // namespace vendrake::history
