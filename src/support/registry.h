// Registry access: settings read from the registry file (Windows registry export format).
// Nothing here ever throws to its caller; every failure becomes a status code or the caller's default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vendrake {

inline constexpr uint32_t HKEY_LOCAL_MACHINE = 0x80000002u;

// Value types of the registry that the service reads.
inline constexpr int32_t REG_SZ = 1;
inline constexpr int32_t REG_DWORD = 4;

// Status codes besides the registry API's own error codes.
inline constexpr int32_t kRegSuccess = 0;
inline constexpr int32_t kRegFileNotFound = 2;  // the registry API's code for a missing key
inline constexpr int32_t kRegUnsupportedType = -1;
inline constexpr int32_t kRegReadFailed = -2;

// A registry value as the service sees it: empty, a string or a 32-bit integer.
using RegVariant = std::variant<std::monostate, std::string, int32_t>;

// Which registry file is read: --registry FILE, else $VENDRAKE_REGISTRY, else /etc/vendrake/vendrake.reg.
// An explicit path set here wins over the environment.
void SetRegistryFile(std::optional<std::string> path);
std::string RegistryFile();

// An opened key: the values of one section of the file, as read at the moment of opening
// (support/reg_file.h).
struct RegKey;

// The value, or Default when the key or value is missing, of another type, or unreadable.
RegVariant GetRegValue(uint32_t root, std::string_view subKey, std::string_view valueName,
                       const RegVariant& defaultValue);

// 0 on success, else the registry API's code (2 for a missing key), -1 (unsupported type) or -2.
int32_t QueryValue(uint32_t root, std::string_view subKey, std::string_view valueName, RegVariant& value);
int32_t QueryValueEx(const RegKey& key, std::string_view valueName, RegVariant& value);

// One value of a key as EnumValues lists it: its name as the file spells it ("" for the key's
// unnamed value), its registry type, and what QueryValueEx reads for it (status 0 and the value,
// or the status code and an empty value).
struct RegNamedValue {
  std::string name;
  int32_t type = 0;
  int32_t status = kRegReadFailed;
  RegVariant value;
};

// Every value of a key, sorted by name with ASCII letters folded, for settings that are a list
// (one value per application). Returns 0, or the status codes of QueryValue for the key; values
// is then empty.
int32_t EnumValues(uint32_t root, std::string_view subKey, std::vector<RegNamedValue>& values);

// Conversions of a variant the way the runtime converts a registry value: a number, or a string
// that holds a decimal number (blanks around it, a sign, a fraction rounded half to even); an empty
// variant is 0. Any other string fails with the type-mismatch error (13); a number out of the
// 32-bit range with the overflow error (6).
int32_t ToInt32(const RegVariant& value);
// Text form: a string as it is, a number in decimal, empty as "".
std::string ToText(const RegVariant& value);

}  // namespace vendrake
