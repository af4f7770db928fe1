// The history's wall clock saves reads of the system clock within a flood, and is never more than
// its reuse time behind the system clock, in a flood or between sparse changes.
#include "history/wall_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace vendrake::history {
namespace {

int64_t SystemMs() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

TEST(WallClock, NeverRunsAheadOrFallsBehindTheSystemClockByMoreThanItsReuseTime) {
  WallClock clock;
  // Reads in a burst, with pauses of every length between bursts; each read lies between the
  // system clock just before (less a millisecond for the reuse and the rounding) and just after.
  int64_t previous = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 2000; ++i) {
      int64_t before = SystemMs();
      int64_t now = clock.NowMs();
      int64_t after = SystemMs();
      ASSERT_GE(now, before - 1) << "round " << round << " read " << i;
      ASSERT_LE(now, after) << "round " << round << " read " << i;
      ASSERT_GE(now, previous);
      previous = now;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (round % 7)));
  }
}

// What the processor says of its time-stamp counter.
bool CpuFlag(const std::string& flag) {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line))
    if (line.rfind("flags", 0) == 0) return (line + ' ').find(' ' + flag + ' ') != std::string::npos;
  return false;
}

TEST(WallClock, SavesReadsOnceTheCounterIsMeasuredWhereTheCounterIsConstant) {
  WallClock clock;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(30)) clock.NowMs();
#if defined(__x86_64__)
  const bool constant = CpuFlag("constant_tsc") && CpuFlag("nonstop_tsc");
#else
  const bool constant = false;
#endif
  EXPECT_EQ(clock.Reusing(), constant);
}

}  // namespace
}  // namespace vendrake::history
