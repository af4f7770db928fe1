// Steps of the wall clock against a clock that only runs forward: a step alone neither stamps nor
// deletes; one undone is forgotten; one that holds is taken, what was recorded before it stays,
// and once the clock is right again later rows carry true times.
#include "history/clock_steps.h"

#include <gtest/gtest.h>

#include "history_fixture.h"

namespace vendrake::history {
namespace {

using testing::FakeClock;
using testing::kT0;
using testing::NotesSaying;
using testing::TempDir;

constexpr int64_t kSecond = 1000;
constexpr int64_t kDay = 24 * 3600 * kSecond;
constexpr int64_t kStep = 800 * kDay;

TEST(ClockSteps, DriftIsFollowedAStepIsNotUntilItHolds) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> readings;  // wall offset from kT0, forward clock
    std::vector<int64_t> stamped;                       // offsets from kT0
    std::vector<bool> taken;
  };
  const Case cases[] = {
      {"drift within the tolerance",
       {{0, 0}, {1000, 1000}, {6000, 2000}, {6500, 2500}},
       {0, 1000, 6000, 6500},
       {0, 0, 0, 0}},
      {"a step forward undone",
       {{0, 0}, {kStep + 1000, 1000}, {kStep + 5000, 5000}, {6000, 6000}},
       {0, 1000, 5000, 6000},
       {0, 0, 0, 0}},
      {"a step back undone", {{0, 0}, {-kDay, 1000}, {2000, 2000}}, {0, 1000, 2000}, {0, 0, 0}},
      {"a step that holds",
       {{0, 0},
        {kStep + 1000, 1000},
        {kStep + 60'999, 60'999},
        {kStep + 61'000, 61'000},
        {kStep + 62'000, 62'000}},
       {0, 1000, 60'999, kStep + 61'000, kStep + 62'000},
       {0, 0, 0, 1, 0}},
      {"a second step while the first one waits starts the wait again",
       {{0, 0},
        {kStep, 1000},
        {2 * kStep, 30'000},
        {2 * kStep + 60'000, 89'000},
        {2 * kStep + 61'000, 90'000}},
       {0, 1000, 30'000, 89'000, 2 * kStep + 61'000},
       {0, 0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ClockSteps steps;
    for (size_t i = 0; i < c.readings.size(); ++i) {
      ClockSteps::Reading r = steps.Follow(kT0 + c.readings[i].first, 1'000'000 + c.readings[i].second);
      EXPECT_EQ(r.timeMs, kT0 + c.stamped[i]) << "reading " << i;
      EXPECT_EQ(r.stepTaken, c.taken[i]) << "reading " << i;
    }
  }
}

class SteppedClock : public ::testing::Test {
 protected:
  void SetUp() override {
    RecorderOptions options = testing::TestOptions(dir_.Path("history.db"), clock_, notes_);
    options.monotonic = clock_.forward();
    recorder_ = std::make_unique<HistoryRecorder>(options);
    recorder_->OnServiceStarted();
  }
  // Both clocks move on by ms, a tick each second (or each every).
  void Run(int64_t ms, int64_t every = kSecond) {
    for (int64_t t = 0; t < ms; t += every) {
      clock_.Advance(std::min(every, ms - t));
      recorder_->Tick(clock_.now);
    }
  }
  void Change(const std::string& app, int32_t count) {
    CountChange c = testing::NetChange(app, count);
    recorder_->OnCensusChanged(std::span<const CountChange>(&c, 1));
  }
  std::vector<std::pair<int64_t, int32_t>> Rows(const std::string& app) {
    recorder_->Flush();
    std::vector<std::pair<int64_t, int32_t>> rows;
    std::optional<ApplicationRef> ref = recorder_->Store()->Application(app);
    if (!ref) return rows;
    for (const CountRow& row : recorder_->Store()->NetCounts(ref->id, INT64_MIN, INT64_MAX))
      rows.emplace_back(row.atMs - kT0, row.count);
    return rows;
  }
  int64_t Count(const char* sql) { return recorder_->Store()->database().QueryInt(sql); }

  TempDir dir_;
  FakeClock clock_;
  std::vector<std::string> notes_;
  std::unique_ptr<HistoryRecorder> recorder_;
};

// The clock is stepped 800 days forward for 4 s and back, as a mistake would: nothing is stamped
// in 2029 and the daily trim, due meanwhile, removes nothing.
TEST_F(SteppedClock, AStepForwardAndBackWithinSecondsStampsAndDeletesNothing) {
  Change("Editor", 1);
  Run(10 * kSecond);
  clock_.now += kStep;
  Run(2 * kSecond);
  Change("Editor", 2);
  InstanceRecord life;
  life.application = "Editor";
  life.handle = 1;
  recorder_->OnInstanceStarted(life);
  Run(2 * kSecond);
  clock_.now -= kStep;
  Run(10 * kSecond);
  Run(kDay, 600 * kSecond);  // a daily trim on the way
  Change("Editor", 3);
  Run(2 * kSecond);

  EXPECT_EQ(Rows("Editor"),
            (std::vector<std::pair<int64_t, int32_t>>{{0, 1}, {12 * kSecond, 2}, {kDay + 24 * kSecond, 3}}));
  std::vector<InstanceRecord> lives = recorder_->Store()->Instances(INT64_MIN, INT64_MAX);
  ASSERT_EQ(lives.size(), 1u);
  EXPECT_EQ(lives[0].startMs, kT0 + 12 * kSecond);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 1);
  EXPECT_EQ(recorder_->Figures().clockSteps, 1u);
  EXPECT_EQ(NotesSaying(notes_, "stepped forward by 800 days"), 1u);
  EXPECT_EQ(NotesSaying(notes_, "is back at the history's time"), 1u);
}

// The clock is stepped 800 days forward and left there for two days, then set right: the step is
// taken once it held, the days trims in those two days remove nothing recorded before, and once
// the clock is right again the rows carry true times.
TEST_F(SteppedClock, AStepThatHoldsIsTakenLosesNothingAndTheClockSetRightIsTakenToo) {
  Change("Editor", 1);
  Run(10 * kSecond);
  clock_.now += kStep;
  Run(2 * ClockSteps::kHoldMs);
  Run(2 * kDay, 600 * kSecond);  // two daily trims on the way
  Change("Editor", 2);           // stamped in 2029: the clock said so for two days
  Run(2 * kSecond);
  clock_.now -= kStep;
  Run(2 * ClockSteps::kHoldMs);
  Change("Editor", 3);
  Run(2 * kSecond);

  const int64_t afterTwoDays = 10 * kSecond + 2 * ClockSteps::kHoldMs + 2 * kDay;
  // In time order: the first row, never trimmed; the census as it stood when the clock set right
  // was taken (each new session begins with it) and the change after; the census when the step
  // forward was taken and the change made while the clock said 2029.
  EXPECT_EQ(Rows("Editor"), (std::vector<std::pair<int64_t, int32_t>>{
                                {0, 1},
                                {afterTwoDays + 3 * kSecond + ClockSteps::kHoldMs, 2},
                                {afterTwoDays + 2 * kSecond + 2 * ClockSteps::kHoldMs, 3},
                                {kStep + 11 * kSecond + ClockSteps::kHoldMs, 1},
                                {kStep + afterTwoDays, 2},
                            }));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sessions WHERE end_reason = 'clock stepped'"), 2);
  EXPECT_EQ(NotesSaying(notes_, "has held its new time"), 2u);
}

}  // namespace
}  // namespace vendrake::history
