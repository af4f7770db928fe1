// The sweep's own edge cases, apart from the replay: values that hold for no time, spans outside
// the steps, negative counts from a confused peer.
#include <gtest/gtest.h>

#include "history/step_figures.h"

namespace vendrake::history {
namespace {

// Both changes fall at 5 ms, so the 9 holds for zero time. Value 1 holds for 0..5 and value 2 for
// 5..10, which gives a peak of 2 and an average of (5*1 + 5*2) / 10 = 1.5.
TEST(StepFigures, AValueThatHoldsForNoTimeIsNotAPeak) {
  std::vector<int64_t> b = {0, 10};
  std::vector<SeenSpan> spans = {{0, 10, 1}};
  std::vector<Change> changes = {{5, 9}, {5, 2}};
  std::vector<StepFigures> f = SweepSteps(b, spans, changes);
  EXPECT_EQ(f[0].peak, 2);
  EXPECT_DOUBLE_EQ(f[0].average, 1.5);
}

// The only span is 12..15, starting at 0. The change at 3 and the change at 16 lie outside it and
// are dropped, while the 2 from 13 holds for 2 of the 3 seen milliseconds. Step 0 sees nothing, so
// all of its figures are zero.
TEST(StepFigures, NothingSeenGivesZerosAndAChangeOutsideEverySpanCountsForNothing) {
  std::vector<int64_t> b = {0, 10, 20};
  std::vector<SeenSpan> spans = {{12, 15, 0}};
  std::vector<Change> changes = {{3, 7}, {13, 2}, {16, 9}};
  std::vector<StepFigures> f = SweepSteps(b, spans, changes);
  EXPECT_EQ(f[0], StepFigures{});
  EXPECT_EQ(f[1].peak, 2);
  EXPECT_EQ(f[1].inUseMs, 2);
  EXPECT_EQ(f[1].seenMs, 3);
}

// The value is -3 for 2 ms and then -1 for 2 ms, so the peak is -1 and the average is (-6 - 2) / 4
// = -2. Neither value is above zero, so no time counts as in use.
TEST(StepFigures, NegativeCountsArePeaksOfTheirOwnAndNotInUse) {
  std::vector<int64_t> b = {0, 4};
  std::vector<SeenSpan> spans = {{0, 4, -3}};
  std::vector<StepFigures> f = SweepSteps(b, spans, std::vector<Change>{{2, -1}});
  EXPECT_EQ(f[0].peak, -1);
  EXPECT_DOUBLE_EQ(f[0].average, -2);
  EXPECT_EQ(f[0].inUseMs, 0);
}

// 31622400000 ms times 2147483647 is about 6.8e19, far past the int64 maximum of about 9.2e18, so
// the area must not be summed in int64.
TEST(StepFigures, LongHighCountsDoNotOverflowTheAverage) {
  const int64_t year = 366LL * 24 * 3600 * 1000;
  std::vector<int64_t> b = {0, year};
  std::vector<SeenSpan> spans = {{0, year, 2147483647}};
  std::vector<StepFigures> f = SweepSteps(b, spans, {});
  EXPECT_DOUBLE_EQ(f[0].average, 2147483647.0);
}

}  // namespace
}  // namespace vendrake::history
