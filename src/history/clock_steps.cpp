#include "history/clock_steps.h"

#include <cstdlib>
#include <ctime>

namespace vendrake::history {

std::string StepLength(int64_t ms) {
  int64_t s = std::llabs(ms) / 1000;
  const int64_t days = s / 86400;
  const int64_t hours = s / 3600 % 24;
  const int64_t minutes = s / 60 % 60;
  s %= 60;
  if (days > 0)
    return std::to_string(days) + " days " + std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  if (hours > 0) return std::to_string(hours) + " h " + std::to_string(minutes) + " min";
  return std::to_string(minutes) + " min " + std::to_string(s) + " s";
}

std::string UtcText(int64_t ms) {
  std::time_t seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[48];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

ClockSteps::Reading ClockSteps::Follow(int64_t wallMs, int64_t monotonicMs) {
  if (!started_) {
    started_ = true;
    offset_ = wallMs - monotonicMs;
    return {wallMs};
  }
  const int64_t kept = monotonicMs + offset_;
  const int64_t difference = wallMs - kept;
  if (std::llabs(difference) <= kToleranceMs) {
    if (pending_) {
      pending_ = false;
      notice_ = "history: the system clock is back at the history's time (" + UtcText(wallMs) +
                "); nothing was stamped with the step";
    }
    // The clock's own corrections (a time daemon's slewing) are followed as they come.
    offset_ = wallMs - monotonicMs;
    return {wallMs};
  }
  const int64_t offset = wallMs - monotonicMs;
  if (!pending_ || std::llabs(offset - pendingOffset_) > kToleranceMs) {
    pending_ = true;
    pendingOffset_ = offset;
    pendingSinceMs_ = monotonicMs;
    ++steps_;
    notice_ = "history: the system clock stepped " + std::string(difference > 0 ? "forward" : "back") +
              " by " + StepLength(difference) + " at " + UtcText(kept) + " (to " + UtcText(wallMs) +
              "); the history keeps its own time, and takes the clock's once it has held for " +
              std::to_string(kHoldMs / 1000) + " s";
    return {kept};
  }
  if (monotonicMs - pendingSinceMs_ >= kHoldMs) {
    pending_ = false;
    offset_ = offset;
    notice_ = "history: the system clock has held its new time for " + std::to_string(kHoldMs / 1000) +
              " s; the history follows it from " + UtcText(wallMs) +
              (wallMs > kept ? ", and the time from " + UtcText(kept) + " to then is a period it did not see"
                             : "; what it recorded until " + UtcText(kept) + " stays as it was");
    return {wallMs, true, kept};
  }
  return {kept};
}

std::string ClockSteps::TakeNotice() {
  std::string notice;
  notice.swap(notice_);
  return notice;
}

}  // namespace vendrake::history
