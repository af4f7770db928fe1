#include "host/object_limits.h"

#include <vector>

#include "support/config.h"
#include "support/keyed_collection.h"
#include "support/registry.h"
#include "support/service_error.h"

namespace vendrake::host {
namespace {

// The bound among the key's values, or fallback when it is missing, negative or unreadable: a
// bound that cannot be read must not stop clients from working.
int32_t Bound(const std::vector<RegNamedValue>& values, std::string_view valueName, int32_t fallback) {
  for (const RegNamedValue& value : values) {
    if (!EqualsFoldedKey(value.name, valueName)) continue;
    if (value.status != kRegSuccess) return fallback;
    try {
      int32_t bound = ToInt32(value.value);
      return bound >= 0 ? bound : fallback;
    } catch (const ServiceError&) {
      return fallback;
    }
  }
  return fallback;
}

}  // namespace

ObjectLimits ReadObjectLimits() {
  // Both bounds from one reading of the registry file: this runs for every creation.
  std::vector<RegNamedValue> values;
  EnumValues(HKEY_LOCAL_MACHINE, kLicensesKey, values);
  return ObjectLimits{Bound(values, kMaxObjectsPerConnectionValue, kDefaultMaxObjectsPerConnection),
                      Bound(values, kMaxObjectsPerUserValue, kDefaultMaxObjectsPerUser)};
}

}  // namespace vendrake::host
