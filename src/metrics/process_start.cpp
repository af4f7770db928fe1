#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "metrics/metrics_snapshot.h"

namespace vendrake::metrics {

namespace {

double ReadProcessStart() {
  // Field 22 of /proc/self/stat is the start in clock ticks after boot; "btime" in /proc/stat is
  // the boot in seconds since the epoch. The command name (field 2) may hold blanks and brackets,
  // so the fields are counted after its last ")".
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long startTicks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 22) {
      startTicks = std::stoull(field);
      break;
    }
  }
  std::ifstream bootFile("/proc/stat");
  std::string line;
  unsigned long long bootSeconds = 0;
  while (std::getline(bootFile, line))
    if (line.rfind("btime ", 0) == 0) bootSeconds = std::stoull(line.substr(6));
  long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (bootSeconds == 0 || ticksPerSecond <= 0) return 0;
  return static_cast<double>(bootSeconds) +
         static_cast<double>(startTicks) / static_cast<double>(ticksPerSecond);
}

}  // namespace

double ProcessStartTimeSeconds() {
  try {
    return ReadProcessStart();
  } catch (...) {
    return 0;  // a /proc that cannot be read as expected: no start time
  }
}

}  // namespace vendrake::metrics
