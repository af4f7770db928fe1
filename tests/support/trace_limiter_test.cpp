// The limiter of repeated trace lines: a few lines of each source and kind in a window, the rest
// counted and told at the end of the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/trace_limiter.h"

namespace vendrake {
namespace {

std::vector<std::string> Told(const std::vector<TraceLimiter::Held>& held) {
  std::vector<std::string> out;
  for (const auto& h : held) out.push_back(h.source + " " + h.kind + " " + std::to_string(h.suppressed));
  return out;
}

int Admitted(TraceLimiter& limiter, const std::string& source, const std::string& kind, int lines) {
  int admitted = 0;
  for (int i = 0; i < lines; ++i) admitted += limiter.Admit(source, kind) ? 1 : 0;
  return admitted;
}

TEST(TraceLimiter, LetsTheFirstLinesOfEachSourceAndKindThroughAndCountsTheRest) {
  TraceLimiter limiter(3, 60, 64);
  EXPECT_EQ(Admitted(limiter, "10.0.0.7", "RCV-ERROR 'APP_INF' error 13", 1000), 3);
  // Another kind from the same sender, and the same kind from another, have lines of their own.
  EXPECT_EQ(Admitted(limiter, "10.0.0.7", "RCV-ERROR 'APP_RES' error 13", 2), 2);
  EXPECT_EQ(Admitted(limiter, "10.0.0.8", "RCV-ERROR 'APP_INF' error 13", 5), 3);

  for (int tick = 1; tick < 60; ++tick) EXPECT_TRUE(limiter.Tick().empty()) << tick;
  EXPECT_EQ(Told(limiter.Tick()), (std::vector<std::string>{"10.0.0.7 RCV-ERROR 'APP_INF' error 13 997",
                                                            "10.0.0.8 RCV-ERROR 'APP_INF' error 13 2"}));
  // A new window lets lines through again.
  EXPECT_EQ(Admitted(limiter, "10.0.0.7", "RCV-ERROR 'APP_INF' error 13", 4), 3);
  EXPECT_EQ(Told(limiter.Flush()), std::vector<std::string>{"10.0.0.7 RCV-ERROR 'APP_INF' error 13 1"});
  EXPECT_TRUE(limiter.Flush().empty());
}

TEST(TraceLimiter, SendersBeyondTheLimitShareOneEntryPerKind) {
  TraceLimiter limiter(1, 60, 4);
  int admitted = 0;
  for (int host = 1; host <= 1000; ++host)
    admitted += Admitted(limiter, "10.0.3." + std::to_string(host), "K", 2);
  // Four senders with a line each, then one more line for all the others together.
  EXPECT_EQ(admitted, 5);
  std::vector<TraceLimiter::Held> held = limiter.Flush();
  ASSERT_EQ(held.size(), 5u);
  EXPECT_EQ(held.back().source, "*");
  EXPECT_EQ(held.back().suppressed, 2 * 996 - 1);
}

}  // namespace
}  // namespace vendrake
