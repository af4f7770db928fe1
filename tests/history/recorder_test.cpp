// What the recorder writes, and when: dips of the request cycle left out, one transaction a
// second, instances and overdrafts with how they ended, what a killed service left open, and the
// rows past HistoryDays trimmed without losing the value carried into what is kept.
#include <gtest/gtest.h>

#include "history/usage_report.h"
#include "history_fixture.h"

namespace vendrake::history {
namespace {

using testing::FakeClock;
using testing::kT0;
using testing::TempDir;

class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder_ = testing::MakeRecorder(dir_.Path("history.db"), clock_, notes_);
    recorder_->OnServiceStarted();
  }

  void ChangeAt(int64_t offset, const std::string& app, int32_t count) {
    clock_.now = kT0 + offset;
    CountChange change = testing::NetChange(app, count);
    recorder_->OnCensusChanged(std::span<const CountChange>(&change, 1));
  }
  void TickAt(int64_t offset) {
    clock_.now = kT0 + offset;
    recorder_->Tick(clock_.now);
  }
  // The network count rows of app, as offsets from kT0 and counts.
  std::vector<std::pair<int64_t, int32_t>> Rows(const std::string& app) {
    std::vector<std::pair<int64_t, int32_t>> rows;
    std::optional<ApplicationRef> ref = recorder_->Store()->Application(app);
    if (!ref) return rows;
    for (const CountRow& row : recorder_->Store()->NetCounts(ref->id, 0, INT64_MAX)) {
      rows.emplace_back(row.atMs - kT0, row.count);
    }
    return rows;
  }
  int64_t Count(const char* sql) { return recorder_->Store()->database().QueryInt(sql); }

  TempDir dir_;
  FakeClock clock_;
  std::vector<std::string> notes_;
  std::unique_ptr<HistoryRecorder> recorder_;
};

TEST_F(Recorder, AFallIsWrittenOnlyWhenItIsNotFilledAgainWithinTheSettleTime) {
  using RowList = std::vector<std::pair<int64_t, int32_t>>;
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, int32_t>> changes;  // offset, count
    RowList written;
  };
  const Case cases[] = {
      {"emptied by a request and filled again", {{0, 3}, {100, 0}, {150, 3}}, {{0, 3}}},
      {"filled again in steps", {{0, 3}, {100, 0}, {120, 1}, {130, 3}}, {{0, 3}}},
      {"a fall that stays", {{0, 3}, {100, 1}}, {{0, 3}, {100, 1}}},
      {"a fall and a rise past the level before it", {{0, 3}, {100, 0}, {200, 4}}, {{0, 3}, {200, 4}}},
      {"filled only in part", {{0, 3}, {100, 0}, {200, 2}}, {{0, 3}, {100, 0}, {200, 2}}},
      {"filled again after the settle time", {{0, 3}, {100, 0}, {2500, 3}}, {{0, 3}, {100, 0}, {2500, 3}}},
      {"a rise is never held back", {{0, 1}, {10, 2}, {20, 5}}, {{0, 1}, {10, 2}, {20, 5}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string app = "App" + std::to_string(++n);
    const int64_t base = n * 100000;
    size_t next = 0;
    for (int64_t t = base; t <= base + 6000; t += 10) {
      while (next < c.changes.size() && base + c.changes[next].first == t) {
        ChangeAt(t, app, c.changes[next].second);
        ++next;
      }
      TickAt(t);
    }
    RowList want;
    for (auto [at, count] : c.written) want.emplace_back(base + at, count);
    EXPECT_EQ(Rows(app), want);
  }
}

TEST_F(Recorder, AFloodOfChangesIsWrittenInOneTransactionASecond) {
  int commits = 0;
  sqlite3_commit_hook(
      recorder_->Store()->database().Raw(),
      [](void* count) {
        ++*static_cast<int*>(count);
        return 0;
      },
      &commits);
  for (int i = 0; i < 5000; ++i) {
    ChangeAt(i, "Editor", i % 2 == 0 ? i : i + 1);  // rising: every change is written
    TickAt(i);
  }
  // 5 seconds, one batch each (the first change was written with the session's start).
  EXPECT_LE(commits, 6);
  EXPECT_GE(commits, 4);
  TickAt(6000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM net_counts"), 2500);
  // The metrics count each transaction and every row in them.
  EXPECT_EQ(recorder_->Figures().batches, static_cast<uint64_t>(commits));
  EXPECT_EQ(recorder_->Figures().rowsWritten,
            static_cast<uint64_t>(Count("SELECT COUNT(*) FROM net_counts") +
                                  Count("SELECT COUNT(*) FROM machine_counts")));
  EXPECT_EQ(recorder_->SecondsSinceBatch(), 0);
}

// A LAN host can name as many applications as it likes, one census after another. The counts
// that are back at 0 and written are forgotten, so the recorder holds about what runs rather than
// all it ever saw; a name that comes back is written as it was before, and a count in a dip is
// kept until it settles.
TEST_F(Recorder, CountsBackAtZeroAreForgottenAndANameThatComesBackIsWrittenAsBefore) {
  ChangeAt(0, "Editor", 2);
  // 20,000 made-up names, one every millisecond, each counted on a machine of its own for half a
  // second: 40,001 counts seen in all.
  size_t mostFollowed = 0;
  for (int64_t t = 0; t <= 25'000; t += 10) {
    clock_.now = kT0 + t;
    std::vector<CountChange> changes;
    for (int64_t i = t; i < t + 10 && i < 20'000; ++i)
      changes.push_back(
          testing::NetChange("Flood" + std::to_string(i), 1, "10.9.0." + std::to_string(i % 250)));
    for (int64_t i = t - 500; i < t - 490 && i >= 0 && i < 20'000; ++i)
      changes.push_back(
          testing::NetChange("Flood" + std::to_string(i), 0, "10.9.0." + std::to_string(i % 250)));
    if (t == 12'000) changes.push_back(testing::NetChange("Editor", 0));  // a request cycle's dip ...
    if (t == 12'100) changes.push_back(testing::NetChange("Editor", 2));  // ... filled again in time
    recorder_->OnCensusChanged(changes);
    TickAt(t);
    mostFollowed = std::max(mostFollowed, recorder_->SeriesFollowed());
  }
  EXPECT_LT(mostFollowed, 20'000u) << "the recorder kept what was long gone";
  ChangeAt(30'000, "Flood7", 1);
  TickAt(32'000);

  EXPECT_EQ(Rows("Editor"), (std::vector<std::pair<int64_t, int32_t>>{{0, 2}}));
  EXPECT_EQ(Rows("Flood7"), (std::vector<std::pair<int64_t, int32_t>>{{0, 1}, {500, 0}, {30'000, 1}}));
  EXPECT_EQ(Rows("Flood19999"), (std::vector<std::pair<int64_t, int32_t>>{{19'990, 1}, {20'490, 0}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM net_counts"), 1 + 2 * 20'000 + 1);
}

TEST_F(Recorder, NothingIsWrittenBeforeTheBatchIsDue) {
  TickAt(0);
  ChangeAt(10, "Editor", 1);
  TickAt(500);
  EXPECT_TRUE(Rows("Editor").empty());
  TickAt(1000);
  EXPECT_EQ(Rows("Editor"), (std::vector<std::pair<int64_t, int32_t>>{{10, 1}}));
}

TEST_F(Recorder, InstancesAreKeptWithWhoRanThemAndHowTheyEnded) {
  const InstanceEnd ends[] = {InstanceEnd::kTerminate, InstanceEnd::kRelease, InstanceEnd::kClientLeft};
  for (int32_t h = 1; h <= 4; ++h) {
    clock_.now = kT0 + h * 1000;
    InstanceRecord r;
    r.application = h % 2 ? "Editor" : "Calc";
    r.handle = h;
    r.uid = 1000 + static_cast<uint32_t>(h);
    r.user = "user" + std::to_string(h);
    r.pid = 4000 + static_cast<uint32_t>(h);
    r.command = "/usr/bin/app --n " + std::to_string(h);
    recorder_->OnInstanceStarted(r);
  }
  for (int32_t h = 1; h <= 3; ++h) {
    clock_.now = kT0 + 10000 + h * 1000;
    recorder_->OnInstanceEnded(h, ends[h - 1]);
  }
  EXPECT_EQ(recorder_->RunningInstances().size(), 1u);
  clock_.now = kT0 + 20000;
  recorder_->OnServiceStopped();

  std::vector<InstanceRecord> all = recorder_->Store()->Instances(kT0, kT0 + 30000);
  ASSERT_EQ(all.size(), 4u);
  for (int32_t h = 1; h <= 4; ++h) {
    const InstanceRecord& r = all[static_cast<size_t>(h - 1)];
    EXPECT_EQ(r.handle, h);
    EXPECT_EQ(r.user, "user" + std::to_string(h));
    EXPECT_EQ(r.uid, 1000u + static_cast<uint32_t>(h));
    EXPECT_EQ(r.pid, 4000u + static_cast<uint32_t>(h));
    EXPECT_EQ(r.command, "/usr/bin/app --n " + std::to_string(h));
    EXPECT_EQ(r.startMs, kT0 + h * 1000);
    EXPECT_EQ(r.end, h <= 3 ? ends[h - 1] : InstanceEnd::kServiceStopped);
    EXPECT_EQ(r.endMs, h <= 3 ? kT0 + 10000 + h * 1000 : kT0 + 20000);
  }
}

TEST_F(Recorder, WhatAKilledServiceLeftOpenEndsWhereItLastWrote) {
  InstanceRecord r;
  r.application = "Editor";
  r.handle = 1;
  clock_.now = kT0 + 1000;
  recorder_->OnInstanceStarted(r);
  recorder_->OnOverdraft({"Editor", 2, kT0 + 1500, 0, 3});
  TickAt(5000);
  TickAt(7000);  // nothing new: no write
  const int64_t lastWrite = recorder_->lastWriteMs();
  EXPECT_EQ(lastWrite, kT0 + 5000);
  recorder_.reset();  // killed

  clock_.now = kT0 + 60000;
  recorder_ = testing::MakeRecorder(dir_.Path("history.db"), clock_, notes_);
  std::vector<InstanceRecord> instances = recorder_->Store()->Instances(kT0, clock_.now);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].endMs, lastWrite);
  EXPECT_EQ(instances[0].end, InstanceEnd::kServiceStopped);
  std::vector<OverdraftRecord> overdrafts = recorder_->Store()->Overdrafts(kT0, clock_.now);
  ASSERT_EQ(overdrafts.size(), 1u);
  EXPECT_EQ(overdrafts[0].endMs, lastWrite);
  EXPECT_EQ(overdrafts[0].peak, 3);
  // The new run starts its handles at 1 again without touching the old run's instance 1.
  recorder_->OnServiceStarted();
  r.startMs = 0;
  recorder_->OnInstanceStarted(r);
  recorder_->Flush();
  EXPECT_EQ(recorder_->Store()->Instances(kT0, clock_.now + 1).size(), 2u);
}

// An instance that outlived its service, killed or stopped, and was filed again by its client
// library after the restart is one instance: the earlier run's record, ended as the service
// stopped, goes, and the new one keeps its first start. Another process's instance, or one whose
// start is more than a second apart, is not taken for it.
TEST_F(Recorder, AnInstanceFiledAgainAfterARestartIsKeptOnceWithItsFirstStart) {
  for (bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "killed" : "stopped");
    TempDir dir;
    FakeClock clock;
    std::vector<std::string> notes;
    auto recorder = testing::MakeRecorder(dir.Path("history.db"), clock, notes);
    recorder->OnServiceStarted();
    auto started = [&](int32_t handle, uint32_t pid) {
      InstanceRecord r;
      r.application = "Editor";
      r.handle = handle;
      r.pid = pid;
      recorder->OnInstanceStarted(r);
    };
    clock.now = kT0 + 1000;
    started(1, 4001);
    started(2, 4002);
    clock.now = kT0 + 5000;
    recorder->Tick(clock.now);
    if (killed) {
      recorder.reset();
    } else {
      recorder->OnServiceStopped();
      recorder.reset();
    }

    clock.now = kT0 + 8000;
    recorder = testing::MakeRecorder(dir.Path("history.db"), clock, notes);
    recorder->OnServiceStarted();
    // The client library's clock read the start a few milliseconds after the service's.
    InstanceRecord again;
    again.application = "EDITOR";
    again.handle = 1;
    again.pid = 4001;
    again.refiled = true;
    again.startMs = kT0 + 1000 + 7;
    recorder->OnInstanceStarted(again);
    InstanceRecord other = again;  // another process: a new instance beside the earlier one
    other.handle = 2;
    other.pid = 4999;
    recorder->OnInstanceStarted(other);
    clock.now = kT0 + 9000;
    recorder->OnInstanceEnded(1, InstanceEnd::kTerminate);
    recorder->OnServiceStopped();

    std::vector<InstanceRecord> all = recorder->Store()->Instances(kT0, kT0 + 20000);
    ASSERT_EQ(all.size(), 3u);
    int ofFirst = 0;
    for (const InstanceRecord& r : all) {
      if (r.pid != 4001) continue;
      ++ofFirst;
      EXPECT_EQ(r.startMs, kT0 + 1000);
      EXPECT_EQ(r.endMs, kT0 + 9000);
      EXPECT_EQ(r.end, InstanceEnd::kTerminate);
    }
    EXPECT_EQ(ofFirst, 1);
  }
}

TEST_F(Recorder, OverdraftsAreKeptWithTheirPeakAndEnd) {
  clock_.now = kT0 + 1000;
  recorder_->OnOverdraft({"Editor", 2, kT0 + 1000, 0, 3});
  recorder_->OnOverdraft({"Editor", 2, kT0 + 1000, 0, 4});
  recorder_->OnOverdraft({"Editor", 2, kT0 + 1000, kT0 + 9000, 4});
  recorder_->OnOverdraft({"Calc", 1, kT0 + 5000, 0, 2});
  clock_.now = kT0 + 10000;
  recorder_->Flush();
  ReportQuery query;
  query.boundaries = {kT0, kT0 + 10000};
  UsageReport report = BuildUsageReport(*recorder_->Store(), query, clock_.now);
  ASSERT_EQ(report.overdrafts.size(), 2u);
  EXPECT_EQ(report.overdrafts[0].application, "Editor");
  EXPECT_EQ(report.overdrafts[0].peak, 4);
  EXPECT_EQ(report.overdrafts[0].endMs, kT0 + 9000);
  EXPECT_EQ(report.overdrafts[1].application, "Calc");
  EXPECT_EQ(report.overdrafts[1].endMs, 0);
}

TEST_F(Recorder, RefusalsAndWaitsAtACapAreKeptWithWhoWaitedHowLongAndHowItEnded) {
  clock_.now = kT0 + 1000;
  recorder_->OnStartWait({"Editor", "10.0.0.5", 0, 1000, "ann", 0, "queued"});
  clock_.now = kT0 + 4000;
  recorder_->OnStartWait({"Editor", "10.0.0.5", 0, 1000, "ann", 3000, "admitted"});
  recorder_->OnStartWait({"Calc", "10.0.0.5", 0, 1001, "bob", 0, "refused"});
  clock_.now = kT0 + 10000;
  recorder_->Flush();
  std::vector<WaitRecord> waits = recorder_->Store()->Waits(kT0, kT0 + 10000);
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0].outcome, "queued");
  EXPECT_EQ(waits[0].atMs, kT0 + 1000);
  EXPECT_EQ(waits[1].application, "Editor");
  EXPECT_EQ(waits[1].outcome, "admitted");
  EXPECT_EQ(waits[1].waitedMs, 3000);
  EXPECT_EQ(waits[1].user, "ann");
  EXPECT_EQ(waits[1].machine, "10.0.0.5");
  EXPECT_EQ(waits[2].application, "Calc");
  EXPECT_EQ(waits[2].uid, 1001u);
  EXPECT_EQ(waits[2].outcome, "refused");
}

TEST_F(Recorder, RowsPastTheKeptDaysGoButTheValueCarriedIntoWhatIsKeptStays) {
  const int64_t day = 24LL * 3600 * 1000;
  recorder_ = testing::MakeRecorder(dir_.Path("history.db"), clock_, notes_, {}, 2);
  clock_.now = kT0;
  recorder_->OnServiceStarted();
  for (int i = 1; i <= 6; ++i) {
    ChangeAt(i * 3600 * 1000, "Editor", i);
    TickAt(i * 3600 * 1000 + 1000);
  }
  for (int i = 1; i <= 3; ++i) TickAt(day / 2 + 3 * day * i / 3);  // heartbeats; the next trim is a day on
  TickAt(3 * day + 7200 * 1000);
  EXPECT_EQ(Rows("Editor"), (std::vector<std::pair<int64_t, int32_t>>{{6 * 3600 * 1000, 6}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM machine_counts"), 1);
  EXPECT_EQ(Count("SELECT count FROM machine_counts"), 6);
  // A report of what is kept still knows the count was 6.
  ReportQuery query;
  query.boundaries = {kT0 + 2 * day + 7200 * 1000, kT0 + 3 * day};
  UsageReport report = BuildUsageReport(*recorder_->Store(), query, clock_.now);
  ASSERT_EQ(report.applications.size(), 1u);
  EXPECT_EQ(report.applications[0].steps[0].peak, 6);
  EXPECT_EQ(report.applications[0].steps[0].inUseMs, day - 7200 * 1000);
}

TEST_F(Recorder, ApplicationsAreOneWhateverTheLetterCase) {
  ChangeAt(0, "Editor", 1);
  ChangeAt(1000, "EDITOR", 2);
  TickAt(3000);
  EXPECT_EQ(Rows("editor"), (std::vector<std::pair<int64_t, int32_t>>{{0, 1}, {1000, 2}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM applications"), 1);
}

// A starting service takes a peer's summary total on its word and adds the machines' own records
// to it when they arrive, so that its census counts them twice until the next request cycle. The
// history's network count is the sum of what the machines report, taken after each batch.
TEST_F(Recorder, TheNetworkCountIsTheSumOfTheMachinesCountsNotASummarysTotal) {
  auto batch = [&](int64_t offset, std::vector<CountChange> changes) {
    clock_.now = kT0 + offset;
    recorder_->OnCensusChanged(changes);
  };
  // The summary says 2; this machine's own instance comes to 3 in the census, a peer's record of
  // its 2 to 5, a third machine's 1 to 6: the network ran 4.
  batch(0, {{"Editor", "", 0, 2, 2}});
  batch(10, {{"Editor", "10.0.0.2", 0, 1, 3}});
  batch(12, {{"Editor", "10.0.0.1", 0, 2, 5}});
  batch(500, {{"Editor", "10.0.0.3", 0, 1, 6}});
  // A round put in place whole: the third machine is gone and a fourth is new; the census lists
  // the gain before the loss.
  batch(1000, {{"Editor", "10.0.0.4", 0, 1, 5}, {"Editor", "", 6, 4, 4}, {"Editor", "10.0.0.3", 1, 0, 4}});
  TickAt(5000);
  EXPECT_EQ(Rows("Editor"), (std::vector<std::pair<int64_t, int32_t>>{{10, 1}, {12, 3}, {500, 4}}));
  clock_.now = kT0 + 5000;
  ReportQuery query;
  query.boundaries = {kT0, kT0 + 5000};
  UsageReport report = BuildUsageReport(*recorder_->Store(), query, clock_.now);
  ASSERT_EQ(report.applications.size(), 1u);
  EXPECT_EQ(report.applications[0].steps[0].peak, 4);
}

}  // namespace
}  // namespace vendrake::history
