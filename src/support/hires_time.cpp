#include "support/hires_time.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/config.h"
#include "support/service_error.h"

namespace vendrake {

namespace {

constexpr int32_t kDivisionByZero = 11;
constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// Counts per second of the monotonic clock: the inverse of its resolution, 0 when it has none.
int64_t CounterFrequency() {
  timespec res{};
  if (::clock_getres(CLOCK_MONOTONIC, &res) != 0) return 0;
  int64_t ns = static_cast<int64_t>(res.tv_sec) * kNanosecondsPerSecond + res.tv_nsec;
  return ns > 0 ? kNanosecondsPerSecond / ns : 0;
}

// The counter: the monotonic clock (counting from boot) in units of its resolution.
int64_t CounterValue(int64_t frequency) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t ns = static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
  return ns / (kNanosecondsPerSecond / frequency);
}

}  // namespace

std::string FormatSeconds(FixedSeconds value, std::string_view decimalSeparator) {
  // Magnitude through unsigned arithmetic, so that the most negative value formats too.
  uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  char whole[32];
  char fraction[8];
  std::snprintf(whole, sizeof whole, "%s%05llu", value < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 10000));
  std::snprintf(fraction, sizeof fraction, "%04u", static_cast<unsigned>(magnitude % 10000));
  std::string text(whole);
  text += decimalSeparator;
  text += fraction;
  return text;
}

std::string FormatSeconds(FixedSeconds value) {
  const char* point = std::localeconv()->decimal_point;
  return FormatSeconds(value, point != nullptr && *point != '\0' ? point : ".");
}

HiresTime::HiresTime() : frequency_(CounterFrequency()) {
  try {
    Start();
  } catch (const ServiceError&) {
    // No counter: the object exists, and every later reading reports the division error.
  }
}

FixedSeconds HiresTime::Reading() const {
  if (frequency_ == 0) throw ServiceError(kDivisionByZero, std::string(kAppTitle), "Division by zero");
  double seconds = std::fabs(static_cast<double>(CounterValue(frequency_))) / static_cast<double>(frequency_);
  return static_cast<FixedSeconds>(std::llround(seconds * 10000.0));
}

void HiresTime::Start() {
  start_ = Reading();
  previous_ = start_;
  last_ = start_;
}

FixedSeconds HiresTime::Value() {
  FixedSeconds reading = Reading();
  previous_ = last_;
  last_ = reading;
  return last_;
}

std::string HiresTime::Values() { return FormatSeconds(Value()); }

FixedSeconds HiresTime::Span() {
  FixedSeconds v = Value();
  return v - previous_;
}

std::string HiresTime::SpanS() { return FormatSeconds(Span()); }

}  // namespace vendrake
