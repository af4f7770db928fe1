#include "history/wall_clock.h"

#include <time.h>

#include <fstream>
#include <string>

#if defined(__x86_64__)
#include <x86intrin.h>
#endif

namespace vendrake::history {

namespace {

// The rate is measured over at least this long.
constexpr int64_t kMeasureNs = 10'000'000;

int64_t ReadNs(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// A counter that ticks at one rate whatever the processor's speed and sleep, the same on every
// processor: only then does a count of ticks measure time.
bool ConstantCounter() {
#if defined(__x86_64__)
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    line += ' ';
    return line.find(" constant_tsc ") != std::string::npos &&
           line.find(" nonstop_tsc ") != std::string::npos;
  }
#endif
  return false;
}

uint64_t Ticks() {
#if defined(__x86_64__)
  return __rdtsc();
#else
  return 0;
#endif
}

}  // namespace

WallClock::WallClock() : counterUsable_(ConstantCounter()) {}

int64_t WallClock::NowMs() {
  uint64_t ticks = 0;
  if (counterUsable_) {
    ticks = Ticks();
    // A counter read on another processor may lie a little behind: the difference wraps and the
    // clock is read.
    if (ticksPerReuse_ != 0 && ticks - lastTicks_ < ticksPerReuse_) return lastMs_;
  }
  lastMs_ = ReadNs(CLOCK_REALTIME) / 1'000'000;
  // Read together with the wall clock, so that the two always belong to the same moment.
  lastBootMs_ = ReadNs(CLOCK_BOOTTIME) / 1'000'000;
  lastTicks_ = ticks;
  if (counterUsable_ && ticksPerReuse_ == 0) {
    // Until the counter's rate is known, the monotonic clock is read beside it.
    int64_t monotonic = ReadNs(CLOCK_MONOTONIC);
    if (firstMonotonicNs_ < 0) {
      firstMonotonicNs_ = monotonic;
      firstTicks_ = ticks;
    } else if (monotonic - firstMonotonicNs_ >= kMeasureNs && ticks > firstTicks_) {
      double perNs =
          static_cast<double>(ticks - firstTicks_) / static_cast<double>(monotonic - firstMonotonicNs_);
      ticksPerReuse_ = static_cast<uint64_t>(perNs * static_cast<double>(kReuseNs));
    }
  }
  return lastMs_;
}

}  // namespace vendrake::history
