// The wall clock as the history follows it. The history stamps what it records with the system
// clock, which an administrator, a time daemon or a mistake may step by days in an instant. A step
// alone never moves the history's time: it is told from the clock's ordinary drift against a
// clock that only runs forward (CLOCK_BOOTTIME, which also counts the time a machine sleeps),
// said once, and the history goes on by the time it kept. A step that holds for a while is the
// clock set right, and the history takes it then; a step that is undone before is forgotten.
#pragma once

#include <cstdint>
#include <string>

namespace vendrake::history {

class ClockSteps {
 public:
  // Differences up to this are the clock's own corrections, followed as they come.
  static constexpr int64_t kToleranceMs = 5000;
  // A step is taken once the clock has held it this long.
  static constexpr int64_t kHoldMs = 60000;

  struct Reading {
    int64_t timeMs = 0;  // the time to stamp
    // The clock's step was taken now: the history's time moves from fromMs to timeMs.
    bool stepTaken = false;
    int64_t fromMs = 0;
  };

  // One reading of the wall clock and of the forward-running one (both in milliseconds).
  Reading Follow(int64_t wallMs, int64_t monotonicMs);
  // What there is to say of the clock since the last call, or empty.
  bool HasNotice() const { return !notice_.empty(); }
  std::string TakeNotice();
  // Steps seen so far.
  uint64_t steps() const { return steps_; }

 private:
  bool started_ = false;
  int64_t offset_ = 0;  // the history's time less the forward-running clock
  bool pending_ = false;
  int64_t pendingOffset_ = 0;
  int64_t pendingSinceMs_ = 0;  // on the forward-running clock
  uint64_t steps_ = 0;
  std::string notice_;
};

// A length of time in words: "800 days 0 h 0 min", "12 min 3 s".
std::string StepLength(int64_t ms);
// A UTC time as the history's notices give it: "2025-01-06 14:30:00 UTC".
std::string UtcText(int64_t ms);

}  // namespace vendrake::history
