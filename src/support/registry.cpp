/*
 * Answers registry queries from a registry-editor export file. RegistryFile picks the path, and
 * CurrentFile reads the file's bytes on every query but parses them again only when the path or
 * the bytes differ from the cached ParsedFile. QueryValue and EnumValues find the key in that file
 * and hand each value to QueryValueEx to decode. The mutex guards both the explicit path and the
 * cache, and the shared_ptr lets a caller keep using a parsed file after another thread replaces
 * the cache. Every query catches all exceptions and returns a status code instead, while ToInt32
 * raises runtime errors for text that is not a decimal number.
 */
#include "support/registry.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "support/keyed_collection.h"
#include "support/read_file.h"
#include "support/reg_file.h"
#include "support/service_error.h"

namespace vendrake {

namespace {

constexpr const char* kDefaultRegistryFile = "/etc/vendrake/vendrake.reg";
constexpr int32_t kErrorInvalidHandle = 6;  // the registry API's code for an unknown root key
constexpr int32_t kErrorMoreData = 234;     // the registry API's code for a value larger than the buffer

std::mutex g_mutex;
std::optional<std::string> g_explicitFile;

// The last file parsed, kept with its bytes: the file is read on every query, and parsed again
// only when what it holds has changed.
struct ParsedFile {
  std::string path;
  std::string bytes;
  std::shared_ptr<const RegFile> file;
};
ParsedFile g_last;

// The registry file as it is now, or null when it is missing or unreadable.
std::shared_ptr<const RegFile> CurrentFile() {
  std::string path = RegistryFile();
  std::string bytes;
  // The file is read before the lock is taken, so file I/O never holds the mutex. A missing or
  // unreadable file gives null, which callers report as kRegFileNotFound.
  if (!ReadRegularFile(path, bytes)) return nullptr;
  std::lock_guard lock(g_mutex);
  // Comparing the whole contents means any edit triggers a new parse, while an unchanged file
  // returns the same shared RegFile.
  if (g_last.file && g_last.path == path && g_last.bytes == bytes) return g_last.file;
  auto file = std::make_shared<const RegFile>(RegFile::Parse(bytes));
  g_last = ParsedFile{std::move(path), std::move(bytes), file};
  return file;
}

}  // namespace

void SetRegistryFile(std::optional<std::string> path) {
  std::lock_guard lock(g_mutex);
  g_explicitFile = std::move(path);
}

// An explicit path wins, then a non-empty VENDRAKE_REGISTRY, then the default path; an empty
// variable counts as unset.
std::string RegistryFile() {
  {
    std::lock_guard lock(g_mutex);
    if (g_explicitFile) return *g_explicitFile;
  }
  const char* env = std::getenv("VENDRAKE_REGISTRY");
  if (env != nullptr && *env != '\0') return env;
  return kDefaultRegistryFile;
}

RegVariant GetRegValue(uint32_t root, std::string_view subKey, std::string_view valueName,
                       const RegVariant& defaultValue) {
  RegVariant value;
  if (QueryValue(root, subKey, valueName, value) != kRegSuccess) return defaultValue;
  return value;
}

int32_t QueryValue(uint32_t root, std::string_view subKey, std::string_view valueName, RegVariant& value) {
  try {
    // An unknown root handle is rejected before the file is read, so it gives 6 even when the file
    // is missing.
    if (RegRootName(root).empty()) return kErrorInvalidHandle;
    std::shared_ptr<const RegFile> file = CurrentFile();
    const RegKey* key = file ? file->Find(root, subKey) : nullptr;
    if (key == nullptr) return kRegFileNotFound;
    return QueryValueEx(*key, valueName, value);
  } catch (...) {
    return kRegReadFailed;
  }
}

int32_t EnumValues(uint32_t root, std::string_view subKey, std::vector<RegNamedValue>& values) {
  values.clear();
  try {
    if (RegRootName(root).empty()) return kErrorInvalidHandle;
    std::shared_ptr<const RegFile> file = CurrentFile();
    const RegKey* key = file ? file->Find(root, subKey) : nullptr;
    if (key == nullptr) return kRegFileNotFound;
    // The pointers stay valid because file keeps the RegFile alive through both loops. The sort
    // orders by folded name, since the map has no order: "Beta" and "alpha" list as alpha, then
    // Beta.
    std::vector<std::pair<const std::string*, const RegValueData*>> sorted;
    sorted.reserve(key->values.size());
    for (const auto& [folded, data] : key->values) sorted.emplace_back(&folded, &data);
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    values.reserve(sorted.size());
    for (const auto& [folded, data] : sorted) {
      // Name and type are kept as the file gives them even when decoding fails; the status starts
      // as kRegReadFailed and is replaced by the result of QueryValueEx.
      RegNamedValue named{data->name, data->type, kRegReadFailed, {}};
      named.status = QueryValueEx(*key, *folded, named.value);
      values.push_back(std::move(named));
    }
    return kRegSuccess;
  } catch (...) {
    // Cleared again so that a failure partway through never leaves a partial list.
    values.clear();
    return kRegReadFailed;
  }
}

int32_t QueryValueEx(const RegKey& key, std::string_view valueName, RegVariant& value) {
  try {
    // Looked up by folded name, so "Path" and "PATH" find the same value.
    auto it = key.values.find(FoldKey(valueName));
    if (it == key.values.end()) return kRegReadFailed;
    const std::string& data = it->second.data;
    switch (it->second.type) {
      case REG_SZ:
        // The data holds the terminating NUL, so empty data counts as unreadable; the 4 bytes
        // "abc\0" give "abc".
        if (data.empty()) return kRegReadFailed;
        value = data.substr(0, data.size() - 1);  // without the terminating NUL
        return kRegSuccess;
      case REG_DWORD: {
        // Up to four bytes are read least significant first, and fewer are zero-extended: the
        // bytes 0x34 0x12 give 4660. More than four gives 234, and 0xFFFFFFFF becomes -1.
        if (data.size() > 4) return kErrorMoreData;
        uint32_t v = 0;
        for (size_t i = 0; i < data.size(); ++i)
          v |= static_cast<uint32_t>(static_cast<unsigned char>(data[i])) << (8 * i);
        value = static_cast<int32_t>(v);
        return kRegSuccess;
      }
      default:
        // REG_BINARY, REG_QWORD and other types give -1.
        return kRegUnsupportedType;
    }
  } catch (...) {
    return kRegReadFailed;
  }
}

namespace {

// A decimal number as the runtime accepts it in a string: blanks around, a sign, digits, and a
// fraction after "." rounded half to even.
int32_t DecimalText(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view fraction = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  // Empty text, "-" or "." alone is a mismatch, while "5." and ".5" are accepted.
  if (whole.empty() && fraction.empty()) RaiseRuntimeError(err::kTypeMismatch);
  int64_t magnitude = 0;
  bool tooLarge = false;
  for (char c : whole) {
    if (c < '0' || c > '9') RaiseRuntimeError(err::kTypeMismatch);
    magnitude = magnitude * 10 + (c - '0');
    // Capping at 2^32 keeps long digit strings from overflowing int64; tooLarge then forces the
    // overflow error.
    if (magnitude > (int64_t{1} << 32)) {
      tooLarge = true;
      magnitude = int64_t{1} << 32;
    }
  }
  for (char c : fraction)
    if (c < '0' || c > '9') RaiseRuntimeError(err::kTypeMismatch);
  if (!fraction.empty()) {
    // Rounding is applied to the magnitude before the sign: 2.5 gives 2, 3.5 gives 4, 2.51 gives
    // 3, and -3.5 gives -4.
    bool aboveHalf = fraction[0] > '5' ||
                     (fraction[0] == '5' && fraction.find_first_not_of('0', 1) != std::string_view::npos);
    bool half = fraction[0] == '5' && !aboveHalf;
    if (aboveHalf || (half && magnitude % 2 == 1)) ++magnitude;
  }
  int64_t v = negative ? -magnitude : magnitude;
  // "-2147483648" passes, and "2147483648" raises overflow (6).
  if (tooLarge || v > INT32_MAX || v < INT32_MIN) RaiseRuntimeError(err::kOverflow);
  return static_cast<int32_t>(v);
}

}  // namespace

int32_t ToInt32(const RegVariant& value) {
  if (const int32_t* n = std::get_if<int32_t>(&value)) return *n;
  if (const std::string* s = std::get_if<std::string>(&value)) return DecimalText(*s);
  return 0;  // an empty variant converts to 0
}

std::string ToText(const RegVariant& value) {
  if (const int32_t* n = std::get_if<int32_t>(&value)) return std::to_string(*n);
  if (const std::string* s = std::get_if<std::string>(&value)) return *s;
  return {};
}

}  // namespace vendrake
