/*
 * Recovers the service's error number from a D-Bus error name, which is the prefix followed by
 * exactly eight upper-case hex digits.
 */
#include "vendrake/error.h"

#include "dbus/contract.h"

namespace vendrake {

static_assert(kServiceErrorPrefix == contract::kErrorPrefix, "the public header names the contract's prefix");

std::optional<int32_t> Error::ErrorNumberOf(std::string_view name) {
  // The prefix plus "0000002A" gives 42, while a wrong length or a lower-case digit gives nullopt.
  if (name.size() != kServiceErrorPrefix.size() + 8 ||
      name.substr(0, kServiceErrorPrefix.size()) != kServiceErrorPrefix) {
    return std::nullopt;
  }
  uint32_t value = 0;
  for (char c : name.substr(kServiceErrorPrefix.size())) {
    uint32_t digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;  // the service writes upper-case digits only
    }
    value = value << 4 | digit;
  }
  // A top bit set makes the result negative: "80000001" gives -2147483647.
  return static_cast<int32_t>(value);
}

}  // namespace vendrake
