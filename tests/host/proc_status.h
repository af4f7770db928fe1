// A figure in KiB from a process's /proc status file (VmRSS, VmHWM, ...), for tests that measure
// memory; 0 when the file or the line cannot be read.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace vendrake::host_test {

inline long ProcStatusKiB(const std::string& statusPath, std::string_view field) {
  std::ifstream status(statusPath);
  const std::string wanted = std::string(field) + ":";
  std::string key;
  while (status >> key) {
    if (key == wanted) {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return 0;
}

}  // namespace vendrake::host_test
