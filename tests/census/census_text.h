// The census as one line of text, so that tests compare whole states at a glance:
// "Calc=3[10.0.0.5=2,10.0.0.7=1] Edit=1[10.0.0.7=1]", applications and machines in enumeration order.
#pragma once

#include <string>

#include "census/running_apps.h"

namespace vendrake {

inline std::string CensusText(const RunningApps& census) {
  std::string out;
  for (const RunningApp& app : census) {
    if (!out.empty()) out += ' ';
    out += app.name + "=" + std::to_string(app.NetCount()) + "[";
    bool first = true;
    for (const Machine& m : app.Machines()) {
      if (!first) out += ',';
      first = false;
      out += m.ipAddress + "=" + std::to_string(m.appCount);
    }
    out += ']';
  }
  return out;
}

}  // namespace vendrake
