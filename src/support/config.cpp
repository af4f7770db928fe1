#include "support/config.h"

#include <cstdio>
#include <mutex>
#include <optional>

#include "support/error_track.h"
#include "support/registry.h"
#include "support/res_texts.h"

#ifndef VENDRAKE_VERSION_MAJOR
#error "VENDRAKE_VERSION_MAJOR, _MINOR and _REVISION come from the build"
#endif

namespace vendrake {

namespace {

// The resource texts of the process, built at the first lookup and kept until the process ends.
std::mutex g_mutex;
std::optional<ResTexts> g_texts;

// n with at least two digits, as the format "00" shows it (-5 gives -05).
std::string TwoDigits(int32_t n) {
  int64_t v = n;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%02lld", v < 0 ? "-" : "", static_cast<long long>(v < 0 ? -v : v));
  return buf;
}

// COMMON_RES.TXT first, then the program's own file, which therefore overrides it. Any failure
// ends the loading; the table keeps what was read so far.
void LoadResTexts(const std::string& fileName, ResTexts& texts) {
  try {
    std::string resourceDir =
        ToText(GetRegValue(HKEY_LOCAL_MACHINE, kOrvaneKey, kResourceDirValue, std::string()));
    if (!resourceDir.empty() && resourceDir.back() != '/') resourceDir.push_back('/');
    texts.AddFile("COMMON_RES.TXT", resourceDir);
    texts.AddFile(fileName, resourceDir);
  } catch (...) {
  }
}

}  // namespace

std::string VersionString(int32_t major, int32_t minor, int32_t revision) {
  return std::to_string(major) + "." + TwoDigits(minor) + "." + TwoDigits(revision);
}

std::string VersionString() {
  return VersionString(VENDRAKE_VERSION_MAJOR, VENDRAKE_VERSION_MINOR, VENDRAKE_VERSION_REVISION);
}

std::string GetResText(std::string_view resId) {
  std::lock_guard lock(g_mutex);
  if (!g_texts) LoadResTexts(std::string(kAppTitle) + "_RES.TXT", g_texts.emplace());
  if (const std::string* text = g_texts->Find(resId)) return *text;
  return "**ResID=" + std::string(resId) + "?***";
}

std::string FormatResText(std::string_view resId, const std::vector<std::string>& params) {
  try {
    return FormatTextList(GetResText(resId), params);
  } catch (...) {
    return "? (-" + std::string(resId) + "-)?";
  }
}

void ResetResTextsForTesting() {
  std::lock_guard lock(g_mutex);
  g_texts.reset();
}

}  // namespace vendrake
