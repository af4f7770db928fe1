#include "sites/census_merge.h"

#include <exception>
#include <string>

namespace vendrake::sites {

CensusMerge::CensusMerge(CensusAccess census, ChangeSink changes, ErrorSink errors)
    : census_(std::move(census)), changes_(std::move(changes)), errors_(std::move(errors)) {}

void CensusMerge::File(RunningApps& census, const CountChange& change, std::vector<CountChange>& changes) {
  try {
    census.SetRemoteCount(change.application, change.machine, change.newCount, &changes);
  } catch (const std::exception& e) {
    // The remote census's limits keep every count and total in range, so this is not expected;
    // should it come, the one count is left out and the rest goes on.
    if (errors_) errors_("MQTT-DROP: '" + change.machine + "'=> " + change.application + ": " + e.what());
  }
}

void CensusMerge::OnCensusChanged(std::span<const CountChange> remote) {
  RunningApps* census = census_ ? census_() : nullptr;
  if (census == nullptr) return;
  std::vector<CountChange> changes;
  changes.reserve(remote.size());
  for (const CountChange& change : remote) File(*census, change, changes);
  if (!changes.empty() && changes_) changes_(changes);
}

void CensusMerge::FileAll(const RemoteCensus& remote) {
  RunningApps* census = census_ ? census_() : nullptr;
  if (census == nullptr) return;
  std::vector<CountChange> changes;
  for (const RemoteMachine& machine : remote.Machines()) {
    const std::string key = MachineKey(machine.site, machine.address);
    for (const AppCount& count : machine.counts) File(*census, {count.application, key, 0, count.count, 0}, changes);
  }
  if (!changes.empty() && changes_) changes_(changes);
}

}  // namespace vendrake::sites
