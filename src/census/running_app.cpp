#include "census/running_app.h"

#include <algorithm>
#include <limits>

#include "support/checked.h"
#include "support/service_error.h"

namespace vendrake {

int32_t RunningApp::NetCount() const {
  const int64_t sum = int64_t{netCount_} + remoteCount_;
  return static_cast<int32_t>(std::min<int64_t>(sum, std::numeric_limits<int32_t>::max()));
}

int32_t RunningApp::SetRemoteValue(std::string_view machineKey, int32_t appCount) {
  if (appCount < 0) RaiseRuntimeError(err::kInvalidProcedureCall);
  Machines::Ptr record = machines_.Item(machineKey);
  const int32_t previous = record ? record->appCount : 0;
  // Checked before anything changes: a count that does not fit leaves the record as it was.
  const int32_t total = CheckedAdd(remoteCount_, CheckedSub(appCount, previous));
  if (appCount == 0) {
    if (record) machines_.Remove(machineKey);
  } else {
    if (!record) record = machines_.Add(machineKey);
    if (!record) return previous;
    record->appCount = appCount;
  }
  remoteCount_ = total;
  return previous;
}

void RunningApp::SetValue(std::string_view ipAddress, int32_t appCount) {
  SetValue(ipAddress, appCount, true);
}

bool RunningApp::SetValue(std::string_view ipAddress, int32_t appCount, bool mayAddMachine,
                          int32_t* previous) {
  // A summary from a peer: the network-wide total, taken as it is; no machine is named.
  if (ipAddress.empty()) {
    if (previous) *previous = netCount_;
    netCount_ = appCount;
    return true;
  }

  Machines::Ptr record;
  if (appCount != 0) {
    // A count whose sum does not fit fails before a new machine gets a record: a line with count 0
    // would stand for the machine until the next round.
    if (!machines_.Item(ipAddress)) (void)CheckedAdd(netCount_, appCount);
    record = machines_.Add(ipAddress, mayAddMachine);
    if (!record) return mayAddMachine;
  } else {
    // A machine that reports 0 leaves the table; one that never reported changes nothing.
    record = machines_.Item(ipAddress);
    if (!record) return true;
    machines_.Remove(ipAddress);
  }

  if (previous) *previous = record->appCount;
  // Both steps fail with the overflow error before anything is stored, so the net count and the
  // record's count keep their values; the record appended or removed above stays so.
  int32_t total = CheckedAdd(netCount_, CheckedSub(appCount, record->appCount));
  // Counts from machines that reported before a summary can take more off than the summary gave.
  netCount_ = total < 0 ? 0 : total;
  record->appCount = appCount;
  return true;
}

}  // namespace vendrake
