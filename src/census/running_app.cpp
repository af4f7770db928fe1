#include "census/running_app.h"

#include "support/checked.h"

namespace vendrake {

void RunningApp::SetValue(std::string_view ipAddress, int32_t appCount) {
  SetValue(ipAddress, appCount, true);
}

bool RunningApp::SetValue(std::string_view ipAddress, int32_t appCount, bool mayAddMachine) {
  // A summary from a peer: the network-wide total, taken as it is; no machine is named.
  if (ipAddress.empty()) {
    netCount_ = appCount;
    return true;
  }

  Machines::Ptr record;
  if (appCount != 0) {
    record = machines_.Add(ipAddress, mayAddMachine);
    if (!record) return mayAddMachine;
  } else {
    // A machine that reports 0 leaves the table; one that never reported changes nothing.
    record = machines_.Item(ipAddress);
    if (!record) return true;
    machines_.Remove(ipAddress);
  }

  // Both steps fail with the overflow error before anything is stored, so the net count and the
  // record's count keep their values; the record appended or removed above stays so.
  int32_t total = CheckedAdd(netCount_, CheckedSub(appCount, record->AppCount));
  // Counts from machines that reported before a summary can take more off than the summary gave.
  netCount_ = total < 0 ? 0 : total;
  record->AppCount = appCount;
  return true;
}

}  // namespace vendrake
