// Figures of a step function over consecutive steps: the exact peak, the time-weighted average
// and the time in use, counted only where the function is known (the seen spans).
//
// The function is right-continuous: a change at t holds from t on, and a value that holds for no
// time at all (two changes at the same millisecond) is not a value of the function.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vendrake::history {

// A stretch [beginMs, endMs) in which the function is known, with its value at beginMs before the
// changes at beginMs apply.
struct SeenSpan {
  int64_t beginMs = 0;
  int64_t endMs = 0;
  int32_t initial = 0;
};

struct Change {
  int64_t atMs = 0;
  int32_t value = 0;
};

struct StepFigures {
  int32_t peak = 0;       // 0 when nothing of the step was seen
  double average = 0;     // over the seen time of the step
  int64_t inUseMs = 0;    // seen time with a value above 0
  int64_t seenMs = 0;
  friend bool operator==(const StepFigures&, const StepFigures&) = default;
};

// boundaries: b0 < b1 < ... < bn, the steps [b(k), b(k+1)). spans: sorted, not overlapping, within
// [b0, bn). changes: sorted by time; those outside every span are ignored.
std::vector<StepFigures> SweepSteps(std::span<const int64_t> boundaries, std::span<const SeenSpan> spans,
                                    std::span<const Change> changes);

}  // namespace vendrake::history
