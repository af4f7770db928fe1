// The registry file: the text format the Windows registry editor exports ("Windows Registry Editor
// Version 5.00" or "REGEDIT4" on the first line), parsed into keys and values. Internal to the
// registry store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vendrake {

// Value types besides REG_SZ and REG_DWORD that a registry file can hold.
inline constexpr int32_t REG_NONE = 0;
inline constexpr int32_t REG_EXPAND_SZ = 2;
inline constexpr int32_t REG_BINARY = 3;
inline constexpr int32_t REG_MULTI_SZ = 7;
inline constexpr int32_t REG_QWORD = 11;

// One value as the registry API hands it out: its type and its bytes (a REG_SZ with its
// terminating NUL, a REG_DWORD as four bytes, least significant first).
struct RegValueData {
  int32_t type = REG_NONE;
  std::string data;
  std::string name;  // as the file spells it, for listing a key's values
};

// An opened key: the values of one section of the file, by value name with ASCII letters folded
// ("" is the key's unnamed value).
struct RegKey {
  std::unordered_map<std::string, RegValueData> values;
};

class RegFile {
 public:
  // Never fails: a text without a known header holds no key at all, and a line that cannot be
  // understood is skipped.
  static RegFile Parse(std::string_view bytes);

  // The key under a predefined root handle (HKEY_LOCAL_MACHINE, ...), or null when the file does
  // not hold it. An empty subKey is the root itself, present whenever the file was understood.
  const RegKey* Find(uint32_t root, std::string_view subKey) const;

  bool Understood() const { return understood_; }

 private:
  bool understood_ = false;
  // Keys by full path ("hkey_local_machine\software\orvane"), ASCII letters folded. Ordered, so
  // that a deleted key takes its subkeys with it.
  std::map<std::string, RegKey, std::less<>> keys_;

  friend class RegFileParser;
};

// The predefined root handles and their names in a registry file.
std::string_view RegRootName(uint32_t root);

}  // namespace vendrake
