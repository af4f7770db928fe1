// The census of all applications: one RunningApp per application name, in insertion order.
//
// Two parts live in it side by side: what this site's LAN broadcast tells, and the machines of
// other sites (records keyed "site/address", filed by SetRemoteCount). The LAN's request cycle
// empties and rebuilds the LAN part over and over (Reset, a round's census taking the place of
// this one); the remote part is not the LAN's to clear and goes through all of that unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "census/census_events.h"
#include "census/running_app.h"
#include "support/keyed_collection.h"

namespace vendrake {

class RunningApps {
 public:
  using Ptr = std::shared_ptr<RunningApp>;

  RunningApps() = default;
  RunningApps(const RunningApps&) = delete;
  RunningApps& operator=(const RunningApps&) = delete;
  // A census moved from is left empty, with a tally of its own.
  RunningApps(RunningApps&& other);
  RunningApps& operator=(RunningApps&& other);

  // Creates the record (net count 0, no machines) unless one exists; an existing one is untouched.
  void Add(std::string_view appName);
  Ptr Item(std::string_view appName) const { return records_.Item(appName); }
  Ptr Item(int32_t position) const { return records_.ItemAt(position); }
  int32_t Count() const { return records_.Count(); }
  // Discards every record of the LAN part; records a caller still holds stay valid but leave the
  // census. Applications that other sites run stay, with their remote records and a LAN part of 0.
  void Reset();
  void Remove(std::string_view appName);
  void Remove(int32_t position);

  // The machine records of all applications together: of the LAN part (which the census's bounds
  // are about), and of other sites.
  int64_t MachineRecordCount() const { return tally_->records; }
  int64_t RemoteMachineRecordCount() const { return tally_->remoteRecords; }

  // Files the count of an application on a machine of another site (machineKey "site/address"): 0
  // removes the machine's record, and the application leaves the census when its net count is 0.
  // The change, if the count differs, is appended to changes (when given) with the application's
  // new net count, LAN part included. A negative count fails with error 5, overflow with error 6;
  // nothing changes then.
  void SetRemoteCount(std::string_view appName, std::string_view machineKey, int32_t count,
                      std::vector<CountChange>* changes = nullptr);
  // Files every remote record of census into this one, application by application in census's
  // order (an application this census lacks is appended). For a census built anew from the LAN,
  // such as a request round's, before it takes the place of census.
  void TakeRemotePartOf(const RunningApps& census);

  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

 private:
  KeyedCollection<RunningApp> records_;
  std::shared_ptr<MachineTally> tally_ = std::make_shared<MachineTally>();
};

}  // namespace vendrake
