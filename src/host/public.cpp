#include "host/public.h"

#include <cmath>
#include <ctime>

#include "host/classic_rnd.h"
#include "support/config.h"

namespace vendrake {

int32_t IdentifyNumber(float r, float secondsSinceMidnight) {
  // nearbyint rounds halves to even in the default rounding mode; the sum stays single precision.
  float scaled = r * 100.0f + 1.0f;
  auto a = static_cast<int32_t>(std::nearbyint(scaled));
  auto t = static_cast<int32_t>(std::nearbyint(secondsSinceMidnight));
  // t XOR a stays below 131072, so the product stays within 32 bits.
  return (t ^ a) * 1000 + a;
}

float SecondsSinceMidnight() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  double seconds = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec + now.tv_nsec / 1e9;
  return static_cast<float>(seconds);
}

}  // namespace vendrake

namespace vendrake::host {

std::string Public::GetVersion() const { return VersionString(); }

std::string Public::Identify() const {
  float r = ProcessRnd().Next();
  return std::to_string(IdentifyNumber(r, SecondsSinceMidnight()));
}

}  // namespace vendrake::host
