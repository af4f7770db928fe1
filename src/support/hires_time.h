// A clock over the monotonic counter (counts from boot), read in seconds with four decimals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vendrake {

// Seconds as a signed 64-bit count of ten-thousandths.
using FixedSeconds = int64_t;

// Formats seconds as "00000.0000": at least five integer digits, four decimals, the decimal
// separator of the user's locale.
std::string FormatSeconds(FixedSeconds value);
// The same with a given decimal separator.
std::string FormatSeconds(FixedSeconds value, std::string_view decimalSeparator);

class HiresTime {
 public:
  HiresTime();  // reads the counter's frequency, then Start()

  // Takes a reading as start; it is also the reference of the next Span, so that Span right after
  // Start measures from Start.
  void Start();
  FixedSeconds Value();  // a new reading; previous := last, last := the reading
  std::string Values();  // Value() formatted "00000.0000"
  FixedSeconds Span();   // Value() minus the reading before it
  std::string SpanS();   // Span() formatted

 private:
  FixedSeconds Reading() const;
  int64_t frequency_ = 0;
  FixedSeconds start_ = 0;
  FixedSeconds previous_ = 0;
  FixedSeconds last_ = 0;
};

}  // namespace vendrake
