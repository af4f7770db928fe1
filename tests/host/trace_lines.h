// The trace log read back for comparison: each entry as "level|source|text" with the title and
// the time column left out, and expected entries written the same way, where "*" stands for any
// text (the date and time of the frame lines, a port the system picked).
#pragma once

#include <string>
#include <vector>

namespace vendrake::host_test {

// The entries of the log file, in order; none when the file is missing.
std::vector<std::string> ReadTraceEntries(const std::string& path);

// Empty when actual matches expected entry for entry; otherwise a listing of both that shows
// where they part.
std::string CompareEntries(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

// A fresh directory under /tmp, removed with everything in it by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes a registry file: LogFilesDir = logDir and ResourceDir = the shipped texts, plus the
// licence values given as lines ("\"LOG_LEVEL\"=dword:00000004") and further values of
// Software\Orvane ("\"HistoryFile\"=\"/tmp/h.db\"").
void WriteRegistryFile(const std::string& path, const std::string& logDir,
                       const std::vector<std::string>& licenseLines,
                       const std::vector<std::string>& orvaneLines = {});

void WriteFile(const std::string& path, const std::string& text);

}  // namespace vendrake::host_test
