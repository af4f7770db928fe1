// The wall clock as the history reads it: UTC milliseconds since 1970, from the system clock, but
// read again only when at least 100 µs have passed since the last read. A flood of census changes
// stamps many changes within one millisecond, and on a virtual machine a read of the system clock
// (about 60 ns under kvm-clock) costs more than the rest of noting a change; the processor's
// time-stamp counter (about 13 ns there) tells whether the last read is still good. Where there is
// no constant, synchronised counter (or off x86-64), every call reads the system clock.
#pragma once

#include <cstdint>

namespace vendrake::history {

class WallClock {
 public:
  // How long a read stays good.
  static constexpr int64_t kReuseNs = 100'000;

  WallClock();
  int64_t NowMs();
  // The clock that only runs forward (CLOCK_BOOTTIME, which counts a machine's sleep too), in ms,
  // as it stood at the read of the wall clock that NowMs last returned: a step of the wall clock
  // is told against it.
  int64_t MonotonicMs() const { return lastBootMs_; }
  // Whether reads are being saved (the counter is usable and has been measured against the clock).
  bool Reusing() const { return ticksPerReuse_ != 0; }

 private:
  bool counterUsable_ = false;
  uint64_t ticksPerReuse_ = 0;  // counter ticks in kReuseNs; 0 until measured
  uint64_t lastTicks_ = 0;
  int64_t lastMs_ = 0;
  int64_t lastBootMs_ = 0;
  // The first read, against which the counter's rate is measured.
  uint64_t firstTicks_ = 0;
  int64_t firstMonotonicNs_ = -1;
};

}  // namespace vendrake::history
