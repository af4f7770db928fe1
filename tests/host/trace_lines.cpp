/*
 * Reads a daemon's trace log back as "level|source|text" entries by fixed column offsets, compares
 * them with expected entries used as fnmatch patterns, and prepares what a test daemon needs on
 * disk: a temporary directory that deletes itself and a registry file in REG text form.
 * ReadTraceEntries and CompareEntries work as a pair, the output of the first being the actual
 * side of the second.
 */
#include "trace_lines.h"

#include <fnmatch.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vendrake::host_test {
namespace {

// Column widths of an entry: title, time, level, source; the text follows.
constexpr size_t kTitleWidth = 16, kTimeWidth = 12, kLevelWidth = 7, kSourceWidth = 16;

// Strips spaces only, from both ends, so tabs stay; a field of nothing but spaces becomes empty.
std::string Trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  size_t first = s.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : s.substr(first);
}

}  // namespace

// A missing or unreadable file yields no lines, so the result is an empty vector.
std::vector<std::string> ReadTraceEntries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With the widths above the level starts at column 28, the source at 35 and the text at 51.
    size_t levelAt = kTitleWidth + kTimeWidth, sourceAt = levelAt + kLevelWidth,
           textAt = sourceAt + kSourceWidth;
    // A line too short to reach the text column is kept whole behind "?|?|" so it still shows up
    // in a comparison.
    if (line.size() < textAt) {
      entries.push_back("?|?|" + line);
      continue;
    }
    // Only the text keeps its trailing spaces; level and source are trimmed, so "   1  " becomes
    // "1".
    entries.push_back(Trim(line.substr(levelAt, kLevelWidth)) + "|" +
                      Trim(line.substr(sourceAt, kSourceWidth)) + "|" + line.substr(textAt));
  }
  return entries;
}

std::string CompareEntries(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  // A difference in count fails at once, before any entry is matched.
  bool same = expected.size() == actual.size();
  for (size_t i = 0; same && i < expected.size(); ++i)
    same = fnmatch(expected[i].c_str(), actual[i].c_str(), 0) == 0;
  if (same) return {};
  std::ostringstream out;
  // The listing runs to the longer side; an entry without a partner is shown as "(none)" and
  // marked "!!".
  size_t n = std::max(expected.size(), actual.size());
  for (size_t i = 0; i < n; ++i) {
    std::string e = i < expected.size() ? expected[i] : "(none)";
    std::string a = i < actual.size() ? actual[i] : "(none)";
    bool ok = i < expected.size() && i < actual.size() && fnmatch(e.c_str(), a.c_str(), 0) == 0;
    out << (ok ? "   " : "!! ") << i << ": expected [" << e << "]\n"
        << (ok ? "   " : "!! ") << i << ":   actual [" << a << "]\n";
  }
  return out.str();
}

TempDir::TempDir() {
  char pattern[] = "/tmp/vendrake-host-XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern holds the created path afterwards.
  if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing if removal fails.
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void WriteRegistryFile(const std::string& path, const std::string& logDir,
                       const std::vector<std::string>& licenseLines, const std::vector<std::string>& orvaneLines) {
  // REG files use CRLF line ends and need this header line before the first key.
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n";
  text += "\"LogFilesDir\"=\"" + logDir + "\"\r\n";
  // VENDRAKE_RESOURCE_DIR is a string literal macro, pasted into the text at compile time.
  text += "\"ResourceDir\"=\"" VENDRAKE_RESOURCE_DIR "\"\r\n";
  for (const std::string& line : orvaneLines) text += line + "\r\n";
  // The blank line closes the Orvane key before the Licenses subkey starts.
  text += "\r\n";
  text += "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n";
  for (const std::string& line : licenseLines) text += line + "\r\n";
  WriteFile(path, text);
}

}  // namespace vendrake::host_test
