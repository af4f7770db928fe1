// The census of one application: a record per machine and the network-wide count.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "census/machine.h"

namespace vendrake {

class RunningApp {
 public:
  std::string Name;

  vendrake::Machines& Machines() { return machines_; }
  const vendrake::Machines& Machines() const { return machines_; }
  int32_t NetCount() const { return netCount_; }

  // Records that appCount instances run on machine ipAddress and adjusts the net count; an empty
  // address sets the net count outright. Overflow fails with error 6 and leaves the net count and
  // the record's AppCount as they were.
  void SetValue(std::string_view ipAddress, int32_t appCount);
  // The same, except that a machine without a record gets one only when mayAddMachine. False when
  // the count was left out for that reason; nothing changed then.
  bool SetValue(std::string_view ipAddress, int32_t appCount, bool mayAddMachine);

 private:
  vendrake::Machines machines_;
  int32_t netCount_ = 0;
};

}  // namespace vendrake
