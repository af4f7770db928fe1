/*
 * These tests drive an OverdraftTracker through census changes and Tick calls on a clock the
 * fixture moves, then check three things: the began and ended events its history receives, the
 * texts written at level 3, and the per-application figures it reports. The fixture builds the
 * tracker with a settings reader that counts its reads and a clock that returns now_, then
 * attaches the recording history. Census sends one change at a time and remembers each
 * application's last machine count, so every change carries the old count as well as the new one.
 * Caps come from the registry file that WriteLimits writes before the first census.
 */
#include "limits/overdraft_tracker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "limits_fixture.h"

namespace vendrake {
namespace {

using limits_test::LimitsFixture;
using ::testing::ElementsAre;

// Records what reaches the history, as "began|ended app cap count peak seconds".
class RecordingHistory : public OverdraftHistory {
 public:
  // Events are kept as text so ElementsAre can compare a whole sequence at once; Text turns
  // seconds into an int, so a fraction is dropped.
  void OnOverdraftBegan(const Overdraft& o) override { events.push_back(Text("began", o)); }
  void OnOverdraftEnded(const Overdraft& o) override { events.push_back(Text("ended", o)); }
  std::vector<std::string> events;

 private:
  static std::string Text(const char* what, const Overdraft& o) {
    return std::string(what) + " " + o.application + " cap=" + std::to_string(o.cap) +
           " count=" + std::to_string(o.count) + " peak=" + std::to_string(o.peak) +
           " s=" + std::to_string(static_cast<int>(o.seconds));
  }
};

// A tracker on a clock the test moves, reading the test's registry file and counting the reads.
class OverdraftTrackerTest : public LimitsFixture {
 protected:
  // The read lambda counts before it reads, which is what the once-per-second test checks. The
  // clock lambda returns now_ through this, so assigning now_ in a test moves the tracker's time.
  OverdraftTrackerTest()
      : tracker_(
            [this] {
              ++reads_;
              return ReadLimitSettings();
            },
            [this] { return now_; }) {
    tracker_.SetHistory(&history_);
  }

  // One census change of app on machine 10.0.0.1 to count, which is also the network total.
  void Census(const std::string& app, int32_t count) {
    // The fields are application, machine, previous count on the machine, new count, and network
    // total. On an application's first census the map default gives a previous count of 0.
    CountChange change{app, "10.0.0.1", onMachine_[app], count, count};
    onMachine_[app] = count;
    tracker_.OnCensusChanged(std::span<const CountChange>(&change, 1));
  }
  std::map<std::string, int32_t> onMachine_;
  // The copy is kept in figures_ so the returned pointer stays valid until the next call. The
  // result is nullptr when the application has no figures.
  const LimitFigures* FiguresOf(const std::string& app) {
    figures_ = tracker_.Figures();
    for (const LimitFigures& f : figures_)
      if (f.application == app) return &f;
    return nullptr;
  }

  double now_ = 100;
  int reads_ = 0;
  RecordingHistory history_;
  // It is declared after now_, reads_ and history_, so those exist before the constructor's
  // lambdas and SetHistory use them.
  OverdraftTracker tracker_;
  std::vector<LimitFigures> figures_;
};

// The count rises over the cap 2 at 110 and falls back at 140, giving s=30. The overdraft stays
// open until the Tick at 142, yet its seconds stop at 140, the moment the count came back to the
// cap.
TEST_F(OverdraftTrackerTest, AnOverdraftRunsFromAboveTheCapBackToTheCapWithItsPeak) {
  WriteLimits("\"Editor\"=dword:00000002\r\n");
  Census("Editor", 2);  // at the cap: no overdraft
  EXPECT_TRUE(history_.events.empty());
  now_ = 110;
  Census("Editor", 3);
  now_ = 112;
  Census("Editor", 5);
  Census("Editor", 4);
  const LimitFigures* open = FiguresOf("Editor");
  ASSERT_NE(open, nullptr);
  EXPECT_TRUE(open->overdraft);
  // While the overdraft is open, its seconds run with the clock: 112 - 110 = 2.
  EXPECT_DOUBLE_EQ(open->overdraftSeconds, 2);
  now_ = 140;
  Census("Editor", 2);
  EXPECT_TRUE(FiguresOf("Editor")->overdraft) << "ended before the count settled";
  now_ = 142;
  tracker_.Tick();

  EXPECT_THAT(history_.events,
              ElementsAre("began Editor cap=2 count=3 peak=3 s=0", "ended Editor cap=2 count=2 peak=5 s=30"));
  EXPECT_THAT(TextsAt(3), ElementsAre("Overdraft of Editor: 3 running, cap 2...",
                                      "Overdraft of Editor over after 30 s: peak 5, cap 2, now 2!"));
  const LimitFigures* closed = FiguresOf("Editor");
  ASSERT_NE(closed, nullptr);
  EXPECT_EQ(closed->cap, 2);
  EXPECT_FALSE(closed->overdraft);
  EXPECT_EQ(closed->overdrafts, 1u);
  EXPECT_DOUBLE_EQ(closed->overdraftSeconds, 30);
  // After the close, moving the clock leaves the 30 s unchanged.
  now_ = 1000;
  EXPECT_DOUBLE_EQ(FiguresOf("Editor")->overdraftSeconds, 30);
}

// Both changes arrive in one call at the same instant, so the overdraft begins and ends with 0 s
// and a peak of 2. It still counts once.
TEST_F(OverdraftTrackerTest, AnOverdraftWithinOneBatchOfChangesIsStillCounted) {
  WriteLimits("\"Editor\"=dword:00000001\r\n");
  // One batch of changes: a machine's count rises above the cap and falls back.
  std::vector<CountChange> batch{{"Editor", "10.0.0.1", 0, 2, 2}, {"Editor", "10.0.0.1", 2, 1, 1}};
  tracker_.OnCensusChanged(batch);
  now_ += OverdraftTracker::kDefaultSettleSeconds;
  tracker_.Tick();
  EXPECT_THAT(history_.events,
              ElementsAre("began Editor cap=1 count=2 peak=2 s=0", "ended Editor cap=1 count=1 peak=2 s=0"));
  EXPECT_EQ(FiguresOf("Editor")->overdrafts, 1u);
  EXPECT_FALSE(FiguresOf("Editor")->overdraft);
}

// The network totals 2 then 3 open an overdraft at 100. The census is emptied at 145 and filled
// again 0.01 s later, and that dip does not close it: there is one began, no ended, and seconds
// run on to 150 - 100 = 50.
TEST_F(OverdraftTrackerTest, TheCensusEmptiedAndRebuiltByARequestCycleKeepsOneOverdraft) {
  WriteLimits("\"Editor\"=dword:00000002\r\n");
  std::vector<CountChange> before{{"Editor", "10.0.0.1", 0, 2, 2}, {"Editor", "10.0.0.2", 0, 1, 3}};
  tracker_.OnCensusChanged(before);
  now_ = 145;  // the request cycle: every census is emptied, the answers fill it again
  std::vector<CountChange> emptied{{"Editor", "10.0.0.1", 2, 0, 1}, {"Editor", "10.0.0.2", 1, 0, 0}};
  tracker_.OnCensusChanged(emptied);
  now_ = 145.01;
  std::vector<CountChange> answers{{"Editor", "10.0.0.1", 0, 2, 2}, {"Editor", "10.0.0.2", 0, 1, 3}};
  tracker_.OnCensusChanged(answers);
  now_ = 150;
  tracker_.Tick();
  EXPECT_THAT(history_.events, ElementsAre("began Editor cap=2 count=3 peak=3 s=0"));
  const LimitFigures* figures = FiguresOf("Editor");
  EXPECT_EQ(figures->overdrafts, 1u);
  EXPECT_DOUBLE_EQ(figures->overdraftSeconds, 50);
}

// A starting peer's census holds the network totals of a summary and then the records of the
// machines that answer its request, which together add up to more than runs until its round
// closes: the machines' records are what counts.
TEST_F(OverdraftTrackerTest, ASummaryBesideTheMachinesRecordsIsNoOverdraft) {
  WriteLimits("\"Editor\"=dword:00000002\r\n");
  std::vector<CountChange> start{{"Editor", "", 0, 0, 2},
                                 {"Editor", "10.0.0.1", 0, 1, 3},
                                 {"Editor", "10.0.0.2", 0, 1, 4}};
  tracker_.OnCensusChanged(start);
  tracker_.Tick();
  EXPECT_THAT(history_.events, ::testing::IsEmpty());
  // The count is the machines' own records, 1 + 1, not the totals 3 and 4 carried by the changes.
  EXPECT_EQ(tracker_.NetworkCount("Editor"), 2);
  // A third machine's record is an overdraft, whatever the summary said.
  std::vector<CountChange> third{{"Editor", "10.0.0.3", 0, 1, 5}};
  tracker_.OnCensusChanged(third);
  EXPECT_THAT(history_.events, ElementsAre("began Editor cap=2 count=3 peak=3 s=0"));
}

// The count returns to the cap at 110, after 10 s over it. At 111 and 113 the seconds still read
// 10 and do not keep rising, and by 113 the overdraft has ended.
TEST_F(OverdraftTrackerTest, SecondsStandStillWhileTheCountSettlesSoTheyNeverGoBack) {
  WriteLimits("\"Editor\"=dword:00000002\r\n");
  Census("Editor", 3);
  now_ = 110;
  Census("Editor", 2);
  now_ = 111;
  EXPECT_DOUBLE_EQ(FiguresOf("Editor")->overdraftSeconds, 10);
  now_ = 113;
  EXPECT_DOUBLE_EQ(FiguresOf("Editor")->overdraftSeconds, 10);
  EXPECT_FALSE(FiguresOf("Editor")->overdraft);
  // A plain string as matcher here means equality.
  EXPECT_THAT(history_.events.back(), "ended Editor cap=2 count=2 peak=3 s=10");
}

// The cap written as EDITOR applies to Editor, and the events use the census spelling. Paint has a
// cap but no census count, so it keeps the file's spelling and no overdraft.
TEST_F(OverdraftTrackerTest, TheCapIsMatchedWithoutLetterCaseAndShownInTheCensusSpelling) {
  WriteLimits("\"EDITOR\"=dword:00000001\r\n\"Paint\"=dword:00000004\r\n");
  Census("Editor", 2);
  EXPECT_THAT(history_.events, ElementsAre("began Editor cap=1 count=2 peak=2 s=0"));
  std::vector<LimitFigures> figures = tracker_.Figures();
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0].application, "Editor");
  EXPECT_EQ(figures[1].application, "Paint");  // capped, not in the census: the file's spelling
  EXPECT_FALSE(figures[1].overdraft);
}

// A count of 3 under cap 5 is no overdraft. Lowering the cap to 2 opens one only at the next Tick,
// with s=0 at 101, because no census change arrives.
TEST_F(OverdraftTrackerTest, ACapChangedInTheFileOpensAndEndsOverdraftsAtTheNextTick) {
  WriteLimits("\"Editor\"=dword:00000005\r\n");
  Census("Editor", 3);
  EXPECT_TRUE(history_.events.empty());
  WriteLimits("\"Editor\"=dword:00000002\r\n");
  now_ = 101;
  tracker_.Tick();
  EXPECT_THAT(history_.events, ElementsAre("began Editor cap=2 count=3 peak=3 s=0"));
  // With the caps gone, the Tick at 111 ends the overdraft at once, with count 3 and s=10.
  WriteRegistry("");  // caps removed: nothing is above a cap any more, at once
  now_ = 111;
  tracker_.Tick();
  EXPECT_THAT(history_.events.back(), "ended Editor cap=2 count=3 peak=3 s=10");
  // The counters stay for the metrics, without a cap.
  const LimitFigures* figures = FiguresOf("Editor");
  ASSERT_NE(figures, nullptr);
  // The figures stay after the cap goes, with the cap empty and the overdraft count kept.
  EXPECT_EQ(figures->cap, std::nullopt);
  EXPECT_EQ(figures->overdrafts, 1u);
}

// A cap of 0 makes a single instance an overdraft. The count falling to 0 ends it once the settle
// time has passed.
TEST_F(OverdraftTrackerTest, AnApplicationLeavingTheCensusEndsItsOverdraft) {
  WriteLimits("\"Editor\"=dword:00000000\r\n");
  Census("Editor", 1);
  Census("Editor", 0);
  now_ += OverdraftTracker::kDefaultSettleSeconds;
  tracker_.Tick();
  EXPECT_EQ(history_.events.size(), 2u);
  EXPECT_EQ(tracker_.NetworkCount("Editor"), 0);
  EXPECT_EQ(FiguresOf("Editor")->overdrafts, 1u);
}

// Stopping the service ends the open overdraft at once, with count 0 and s=5, and clears every
// network count, including Calc's, which is uncapped.
TEST_F(OverdraftTrackerTest, AServiceStopEndsOpenOverdraftsAndForgetsTheCounts) {
  WriteLimits("\"Editor\"=dword:00000001\r\n");
  Census("Editor", 3);
  Census("Calc", 4);
  now_ = 105;
  tracker_.OnServiceStopped();
  EXPECT_THAT(history_.events,
              ElementsAre("began Editor cap=1 count=3 peak=3 s=0", "ended Editor cap=1 count=0 peak=3 s=5"));
  EXPECT_EQ(tracker_.NetworkCount("Editor"), 0);
  EXPECT_EQ(tracker_.NetworkCount("Calc"), 0);
  const LimitFigures* figures = FiguresOf("Editor");
  ASSERT_NE(figures, nullptr);
  EXPECT_FALSE(figures->overdraft);
  EXPECT_EQ(figures->overdrafts, 1u);
  // The next run starts from an empty census and counts on.
  onMachine_.clear();
  Census("Editor", 2);
  EXPECT_EQ(FiguresOf("Editor")->overdrafts, 2u);
}

// An uncapped application is still counted, looked up without letter case, but it gets no figures
// and no events.
TEST_F(OverdraftTrackerTest, UncappedApplicationsShowNoFiguresAndAreForgottenWhenTheyLeave) {
  WriteLimits("\"Editor\"=dword:00000002\r\n");
  Census("Calc", 7);
  EXPECT_EQ(tracker_.NetworkCount("CALC"), 7);
  EXPECT_EQ(FiguresOf("Calc"), nullptr);
  Census("Calc", 0);
  EXPECT_EQ(tracker_.NetworkCount("Calc"), 0);
  EXPECT_TRUE(history_.events.empty());
}

// Refused starts are counted without letter case. Calc is uncapped, yet it gets figures because of
// its refused start, and it is listed before Editor.
TEST_F(OverdraftTrackerTest, RefusedStartsAreCountedPerApplication) {
  WriteLimits("\"Editor\"=dword:00000002\r\n");
  tracker_.NoteRefusedStart("editor");
  tracker_.NoteRefusedStart("EDITOR");
  tracker_.NoteRefusedStart("Calc");
  std::vector<LimitFigures> figures = tracker_.Figures();
  ASSERT_EQ(figures.size(), 2u);
  EXPECT_EQ(figures[0].application, "Calc");
  EXPECT_EQ(figures[0].refusedStarts, 1u);
  EXPECT_EQ(figures[0].cap, std::nullopt);
  EXPECT_EQ(figures[1].refusedStarts, 2u);
  EXPECT_EQ(figures[1].cap, 2);
}

TEST_F(OverdraftTrackerTest, TheFileIsReadAtMostOncePerSecondWhileTheCensusChanges) {
  WriteLimits("\"Editor\"=dword:00000002\r\n");
  // The count alternates 0 and 1, below the cap. All 100 changes fall in the same second and share
  // a single read.
  for (int i = 0; i < 100; ++i) Census("Editor", i % 2);
  EXPECT_EQ(reads_, 1);
  now_ += 1;
  Census("Editor", 1);
  EXPECT_EQ(reads_, 2);
  // A Tick reads the file even within the same second as the previous read.
  tracker_.Tick();
  EXPECT_EQ(reads_, 3);
}

// With no caps, no figures and no log entries result, even at a count of 1000.
TEST_F(OverdraftTrackerTest, WithoutCapsNothingIsTrackedOrWritten) {
  WriteRegistry("");
  for (int count : {1, 5, 1000, 0}) Census("Editor", count);
  tracker_.Tick();
  EXPECT_TRUE(tracker_.Figures().empty());
  EXPECT_TRUE(Entries().empty());
}

}  // namespace
}  // namespace vendrake
