#include "support/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include "support/config.h"
#include "support/hires_time.h"
#include "support/registry.h"

namespace vendrake {

namespace {

constexpr int32_t kTitleWidth = 15;

// The log of the process. fileNumber stays 0 until the first TraceOpen and is never released.
struct TraceState {
  int32_t fileNumber = 0;
  std::string filePath;
  int32_t level = 0;
  std::string title;
  std::unique_ptr<HiresTime> clock;
};

TraceState g_trace;

// "------ " date " / " time " ------" in the user's short date and time formats.
std::string FrameLine() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  char date[128] = "";
  char time[128] = "";
  if (::localtime_r(&now, &local) != nullptr) {
    std::strftime(date, sizeof date, "%x", &local);
    std::strftime(time, sizeof time, "%X", &local);
  }
  return std::string("------ ") + date + " / " + time + " ------";
}

void AppendFixed(std::string& line, std::string_view text, size_t width) {
  if (text.size() >= width) {
    line.append(text.substr(0, width));
  } else {
    line.append(text);
    line.append(width - text.size(), ' ');
  }
}

}  // namespace

std::string FixLen(std::string_view text, int32_t width) {
  std::string s;
  AppendFixed(s, text, width > 0 ? static_cast<size_t>(width) : 0);
  return s;
}

void LogFilePath(std::string_view fileName) {
  if (fileName.find('/') != std::string_view::npos) {
    g_trace.filePath = std::string(fileName);
    return;
  }
  std::string dir;
  try {
    dir = ToText(GetRegValue(HKEY_LOCAL_MACHINE, kOrvaneKey, kLogFilesDirValue, std::string()));
  } catch (...) {
    // No setting: the root directory.
  }
  if (dir.empty() || dir.back() != '/') dir.push_back('/');
  g_trace.filePath = dir + std::string(fileName);
}

void TraceOpen(std::string_view version, int32_t level, std::string_view fileName, std::string_view title) {
  if (g_trace.fileNumber > 0) return;  // once per process: later start-ups keep file, level and header
  g_trace.title = std::string(title.substr(0, kTitleWidth));
  g_trace.level = level;
  LogFilePath(fileName);
  g_trace.fileNumber = 1;
  // Never through a symbolic link: one planted in a folder that others may write would have the
  // service, often root, truncate and fill the file it names.
  int fd = ::open(g_trace.filePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd >= 0) ::close(fd);
  try {
    if (!g_trace.clock) g_trace.clock = std::make_unique<HiresTime>();
    g_trace.clock->Start();
  } catch (...) {
    // Without a counter the time column stays blank.
  }
  TraceWrite(level::kFrame, FrameLine(), {});
  TraceWrite(level::kFrame, g_trace.title + " V" + std::string(version), {});
  TraceWrite(level::kFrame, "Level=" + std::to_string(level), {});
}

void TraceWrite(int32_t level, std::string_view text, std::string_view source) {
  if (level > g_trace.level || g_trace.fileNumber == 0) return;
  try {
    std::string line;
    line.reserve(16 + 12 + 7 + 16 + text.size() + 2);
    AppendFixed(line, g_trace.title, 16);
    std::string clock;
    try {
      if (g_trace.clock) clock = g_trace.clock->Values();
    } catch (...) {
      // An unreadable clock leaves the column blank.
    }
    AppendFixed(line, clock, 12);
    AppendFixed(line, std::to_string(level), 7);
    AppendFixed(line, source, 16);
    // One entry is one line: a CR shows as "~", a LF is dropped.
    for (char c : text) {
      if (c == '\r') {
        line.push_back('~');
      } else if (c != '\n') {
        line.push_back(c);
      }
    }
    line.append("\r\n");

    // Opened and closed around every entry, so that the log can be read, copied or deleted while
    // the service runs; append recreates a deleted file.
    int fd = ::open(g_trace.filePath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  } catch (...) {
    // The log never reports its own failures.
  }
}

void TraceClose() { TraceWrite(level::kFrame, FrameLine(), {}); }

std::string TraceFilePath() { return g_trace.filePath; }
int32_t TraceLevel() { return g_trace.level; }
bool TraceIsOpen() { return g_trace.fileNumber > 0; }

void TraceResetForTesting() { g_trace = TraceState(); }

}  // namespace vendrake
