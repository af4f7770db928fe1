// The trace log: one text file, an entry per line in fixed columns, filtered by level. Opened once
// per process; every entry opens the file for append, writes one line and closes it again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vendrake {

// Trace levels in use.
namespace level {
inline constexpr int32_t kFrame = 0;
inline constexpr int32_t kError = 1;
inline constexpr int32_t kLifeCycle = 3;
inline constexpr int32_t kDetail = 4;
}  // namespace level

void TraceOpen(std::string_view version, int32_t level, std::string_view fileName, std::string_view title);
void TraceWrite(int32_t level, std::string_view text, std::string_view source = {});
void TraceClose();

// Sets the file path from FileName: a name with a "/" is used as it is, any other is placed in
// LogFilesDir.
void LogFilePath(std::string_view fileName);
// Pads with spaces on the right to exactly width characters, or cuts to the first width.
std::string FixLen(std::string_view text, int32_t width);

// What the log holds for the process (for tests and the daemon's diagnostics).
std::string TraceFilePath();
int32_t TraceLevel();
bool TraceIsOpen();
// Returns the module to its state at process start (file number 0). Tests only.
void TraceResetForTesting();

}  // namespace vendrake
