/*
 * Reads the refile grace period from the registry, bounded from zero up to the ceiling.
 */
#include "host/refile_window.h"

#include <algorithm>
#include <variant>

#include "support/config.h"
#include "support/registry.h"
#include "support/service_error.h"

namespace vendrake::host {

int32_t ReadRefileGraceSeconds() {
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kRefileGraceValue, RegVariant());
  // An absent value comes back as the empty default and gives the default period.
  if (std::holds_alternative<std::monostate>(value)) return kDefaultRefileGraceSeconds;
  try {
    int32_t seconds = ToInt32(value);
    if (seconds < 0) return kDefaultRefileGraceSeconds;
    // A value of 1000 gives 600, and 0 stays 0.
    return std::min(seconds, kMaxRefileGraceSeconds);
  } catch (const ServiceError&) {
    return kDefaultRefileGraceSeconds;
  }
}

}  // namespace vendrake::host
