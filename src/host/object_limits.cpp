#include "host/object_limits.h"

#include "support/config.h"
#include "support/registry.h"
#include "support/vb_error.h"

namespace vendrake::dbus {
namespace {

int32_t ReadBound(std::string_view valueName, int32_t fallback) {
  try {
    int32_t value = CLng(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, valueName, RegVariant{fallback}));
    return value >= 0 ? value : fallback;
  } catch (const VbError&) {
    // A bound that cannot be read must not stop clients from working: the default holds.
    return fallback;
  }
}

}  // namespace

ObjectLimits ReadObjectLimits() {
  return ObjectLimits{ReadBound(kMaxObjectsPerConnectionValue, kDefaultMaxObjectsPerConnection),
                      ReadBound(kMaxObjectsPerUserValue, kDefaultMaxObjectsPerUser)};
}

}  // namespace vendrake::dbus
