#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "metrics/metrics_snapshot.h"

namespace vendrake::metrics {

namespace {

std::string ReadWhole(const char* path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Fields 14 and 15 of /proc/self/stat: user and system time in clock ticks. The command name
// (field 2) may hold blanks and brackets, so the fields are counted after its last ")".
double CpuSeconds() {
  const std::string stat = ReadWhole("/proc/self/stat");
  size_t close = stat.rfind(')');
  long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
  if (close == std::string::npos || ticksPerSecond <= 0) return 0;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long ticks = 0;
  for (int index = 3; index <= 15 && fields >> field; ++index)
    if (index >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(ticksPerSecond);
}

// The second field of /proc/self/statm: resident pages.
double ResidentBytes() {
  std::istringstream statm(ReadWhole("/proc/self/statm"));
  unsigned long long size = 0, resident = 0;
  long page = ::sysconf(_SC_PAGESIZE);
  if (!(statm >> size >> resident) || page <= 0) return 0;
  return static_cast<double>(resident) * static_cast<double>(page);
}

// The entries of /proc/self/fd, without the one this count opens to read them.
double OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  double count = 0;
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

ProcessFigures ReadProcessFigures() {
  ProcessFigures figures;
  try {
    figures.cpuSeconds = CpuSeconds();
  } catch (...) {
    // a /proc that cannot be read as expected: no CPU time
  }
  figures.residentBytes = ResidentBytes();
  figures.openFds = OpenFds();
  return figures;
}

}  // namespace vendrake::metrics
