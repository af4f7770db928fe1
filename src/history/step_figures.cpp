/*
 * Sums a step function over consecutive steps, counting only its seen spans. For each step it
 * keeps the peak, the time-weighted area, the time above 0 and the seen time. SweepSteps walks the
 * spans and the sorted changes with one shared index, so each change is read once. It hands each
 * constant piece it finds to the Accumulator, which splits the piece across the steps it crosses.
 */
#include "history/step_figures.h"

#include <algorithm>
#include <limits>

namespace vendrake::history {

namespace {

class Accumulator {
 public:
  // n boundaries give n-1 steps, and fewer than two boundaries give none.
  explicit Accumulator(std::span<const int64_t> boundaries)
      : boundaries_(boundaries),
        figures_(boundaries.size() > 1 ? boundaries.size() - 1 : 0),
        area_(figures_.size(), 0.0L),
        hasPeak_(figures_.size(), false) {}

  // The value holds over [from, to).
  void Add(int64_t from, int64_t to, int32_t value) {
    if (figures_.empty() || to <= from) return;
    // The piece is clipped to [b0, bn). upper_bound minus one then gives the step starting at the
    // last boundary at or before from; for boundaries 0, 10, 20 and from 10, k is 1.
    from = std::max(from, boundaries_.front());
    to = std::min(to, boundaries_.back());
    // The step that holds from: the last boundary at or before it.
    size_t k = static_cast<size_t>(std::upper_bound(boundaries_.begin(), boundaries_.end(), from) -
                                   boundaries_.begin()) - 1;
    while (from < to && k < figures_.size()) {
      int64_t end = std::min(to, boundaries_[k + 1]);
      if (end > from) {
        StepFigures& f = figures_[k];
        int64_t length = end - from;
        // hasPeak lets the first value seen in a step set its peak, even a negative one. A step
        // never seen keeps a peak of 0.
        if (!hasPeak_[k] || value > f.peak) f.peak = value;
        hasPeak_[k] = true;
        area_[k] += static_cast<long double>(value) * static_cast<long double>(length);
        if (value > 0) f.inUseMs += length;
        f.seenMs += length;
      }
      from = end;
      ++k;
    }
  }

  std::vector<StepFigures> Finish() {
    for (size_t k = 0; k < figures_.size(); ++k) {
      if (figures_[k].seenMs > 0) {
        // The average is area over seen time: 3 for 4 ms and 1 for 6 ms give 18/10 = 1.8.
        figures_[k].average = static_cast<double>(area_[k] / static_cast<long double>(figures_[k].seenMs));
      }
    }
    return std::move(figures_);
  }

 private:
  std::span<const int64_t> boundaries_;
  std::vector<StepFigures> figures_;
  std::vector<long double> area_;
  std::vector<bool> hasPeak_;
};

}  // namespace

std::vector<StepFigures> SweepSteps(std::span<const int64_t> boundaries, std::span<const SeenSpan> spans,
                                    std::span<const Change> changes) {
  Accumulator sum(boundaries);
  size_t next = 0;
  for (const SeenSpan& span : spans) {
    while (next < changes.size() && changes[next].atMs < span.beginMs) ++next;
    int32_t value = span.initial;
    int64_t t = span.beginMs;
    while (t < span.endMs) {
      while (next < changes.size() && changes[next].atMs <= t) value = changes[next++].value;
      // The piece lasts until the next change or the end of the span, whichever comes first.
      int64_t until = next < changes.size() ? std::min(span.endMs, changes[next].atMs) : span.endMs;
      sum.Add(t, until, value);
      t = until;
    }
  }
  return sum.Finish();
}

}  // namespace vendrake::history
