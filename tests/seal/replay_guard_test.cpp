#include <gtest/gtest.h>

#include "seal/replay_guard.h"

namespace vendrake {
namespace {

using V = ReplayGuard::Verdict;
constexpr int64_t kNow = 1'800'000'000'000'000;
constexpr int64_t kWindow = 30'000'000;

TEST(ReplayGuard, RepeatsAndStampsOutsideTheWindowAreRefused) {
  ReplayGuard guard(kWindow);
  EXPECT_EQ(guard.Take(1, kNow, kNow), V::kFresh);
  EXPECT_EQ(guard.Take(1, kNow, kNow), V::kRepeat);
  EXPECT_EQ(guard.Take(1, kNow, kNow + kWindow), V::kRepeat);
  // After the window it is stale, whatever was remembered.
  EXPECT_EQ(guard.Take(1, kNow, kNow + kWindow + 1), V::kStale);
  // Clocks apart: a stamp ahead of the window is stale too.
  EXPECT_EQ(guard.Take(1, kNow + kWindow + 1, kNow), V::kStale);
  EXPECT_EQ(guard.Take(1, kNow - kWindow, kNow), V::kFresh);
  EXPECT_EQ(guard.Take(1, UINT64_MAX, kNow), V::kStale);
  EXPECT_EQ(guard.Take(1, 0, kNow), V::kStale);
  // The same stamp from another sender is its own.
  EXPECT_EQ(guard.Take(2, kNow, kNow), V::kFresh);
}

TEST(ReplayGuard, ALateDatagramIsTakenOnceUntilTooManyOvertookIt) {
  ReplayGuard guard(kWindow);
  EXPECT_EQ(guard.Take(1, kNow + 10, kNow), V::kFresh);
  EXPECT_EQ(guard.Take(1, kNow + 5, kNow), V::kFresh);  // overtaken, never taken
  EXPECT_EQ(guard.Take(1, kNow + 5, kNow), V::kRepeat);
  EXPECT_EQ(guard.Take(1, kNow + 10, kNow), V::kRepeat);
  // Once more stamps came than are remembered, anything below the forgotten ones is refused: a
  // repeat is never taken, at the price of a datagram very late.
  for (uint64_t i = 0; i < ReplayGuard::kRecent; ++i)
    EXPECT_EQ(guard.Take(1, kNow + 100 + i, kNow), V::kFresh);
  EXPECT_EQ(guard.Take(1, kNow + 7, kNow), V::kRepeat);
  EXPECT_EQ(guard.Take(1, kNow + 5, kNow), V::kRepeat);
  EXPECT_EQ(guard.Take(1, kNow + 100, kNow), V::kRepeat);
}

TEST(ReplayGuard, QuietSendersAreForgottenOnlyWhenTheirStampsAreStale) {
  ReplayGuard guard(kWindow);
  guard.Take(1, kNow, kNow);
  guard.Take(2, kNow + kWindow, kNow + kWindow);
  guard.Forget(kNow + kWindow);
  EXPECT_EQ(guard.Senders(), 2u);
  guard.Forget(kNow + kWindow + 1);
  EXPECT_EQ(guard.Senders(), 1u);
  // What sender 1 sent is stale now, remembered or not.
  EXPECT_EQ(guard.Take(1, kNow, kNow + kWindow + 1), V::kStale);
}

}  // namespace
}  // namespace vendrake
