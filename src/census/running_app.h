// The census of one application: a record per machine and the network-wide count.
//
// The count has two parts. The LAN part is what the broadcast census of this site says: the sum of
// the LAN's machine records, or a total a peer's summary set outright. The remote part is the sum
// of the records of other sites' machines (keys "site/address"), which only SetRemoteValue files.
// NetCount is both together; a census without other sites has a remote part of 0 and behaves as
// the LAN census alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "census/machine.h"

namespace vendrake {

class RunningApp {
 public:
  std::string name;

  vendrake::Machines& Machines() { return machines_; }
  const vendrake::Machines& Machines() const { return machines_; }
  // LanCount() + RemoteCount(), at most the largest 32-bit count.
  int32_t NetCount() const;
  int32_t LanCount() const { return netCount_; }
  int32_t RemoteCount() const { return remoteCount_; }

  // Records that appCount instances run on machine ipAddress, a machine of this site's LAN, and
  // adjusts the LAN part of the net count; an empty address sets the LAN part outright. Overflow
  // fails with error 6 and leaves the count and the record's appCount as they were (a machine
  // without a record gets none).
  void SetValue(std::string_view ipAddress, int32_t appCount);
  // The same, except that a machine without a record gets one only when mayAddMachine. False when
  // the count was left out for that reason; nothing changed then. previous, when given, receives
  // the machine's count before the call (0 without a record; the net count for an empty address).
  bool SetValue(std::string_view ipAddress, int32_t appCount, bool mayAddMachine,
                int32_t* previous = nullptr);

  // Records that appCount instances run on the machine of another site keyed machineKey
  // ("site/address"); 0 removes its record. Adjusts the remote part only. Returns the machine's
  // previous count. A negative count fails with error 5, overflow with error 6, and nothing changes.
  int32_t SetRemoteValue(std::string_view machineKey, int32_t appCount);

 private:
  vendrake::Machines machines_;
  int32_t netCount_ = 0;     // the LAN part
  int32_t remoteCount_ = 0;  // the sum of the other sites' machine records
};

}  // namespace vendrake
