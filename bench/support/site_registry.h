// Registry files as sites keep them, for the benchmarks that read settings: the service's values
// stand after sections of other programs (comments and every value form), so a read finds them
// where a real file has them.
#pragma once

#include <string>

namespace vendrake::bench_registry {

// The file's header and `programs` sections of other programs, 8 lines each.
inline std::string HeaderAndOtherPrograms(int programs) {
  std::string text = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (int k = 0; k < programs; ++k) {
    text += "; settings of program " + std::to_string(k) + "\r\n";
    text += "[HKEY_LOCAL_MACHINE\\Software\\Vendor" + std::to_string(k) + "\\Program]\r\n";
    text += "\"InstallDir\"=\"C:\\\\Program Files\\\\Vendor\\\\Program " + std::to_string(k) + "\"\r\n";
    text += "\"Enabled\"=dword:00000001\r\n";
    text += "\"Data\"=hex:01,02,03,04,05,06,07,08,09,0a,0b,0c,0d,0e,0f,10,11,12,13,14,15,16,\\\r\n";
    text += "  17,18,19,1a,1b,1c,1d,1e,1f,20\r\n";
    text += "\"Description\"=\"A program with a longer text value, as installers write them\"\r\n";
    text += "\r\n";
  }
  return text;
}

}  // namespace vendrake::bench_registry
