/*
 * Appends to changes one CountChange for each machine whose count differs between two census
 * snapshots, each carrying the application's new net count. Applications found only in before are
 * reported as falling to 0. Nothing already in changes is cleared.
 */
#include "census/census_events.h"

#include "census/running_apps.h"

namespace vendrake {

void AppendCensusDifferences(const RunningApps& before, const RunningApps& after,
                             std::vector<CountChange>& changes) {
  for (const RunningApp& app : after) {
    const RunningApps::Ptr old = before.Item(app.name);
    const int32_t net = app.NetCount();
    bool machineChanged = false;
    for (const Machine& machine : app.Machines()) {
      int32_t was = 0;
      if (old)
        if (Machines::Ptr m = old->Machines().Item(machine.ipAddress)) was = m->appCount;
      // A machine missing from before counts as 0, so a new machine at 3 gives 0 to 3. Equal
      // counts add nothing.
      if (was == machine.appCount) continue;
      changes.push_back({app.name, machine.ipAddress, was, machine.appCount, net});
      machineChanged = true;
    }
    if (old) {
      for (const Machine& machine : old->Machines()) {
        // Machines gone from after report their old count falling to 0. Those already at 0 are
        // skipped, so no 0 to 0 entry appears.
        if (machine.appCount == 0 || app.Machines().Item(machine.ipAddress)) continue;
        changes.push_back({app.name, machine.ipAddress, machine.appCount, 0, net});
        machineChanged = true;
      }
    }
    const int32_t oldNet = old ? old->NetCount() : 0;
    // A net change that no machine entry explains gets one entry with an empty address, so it is
    // not lost.
    if (!machineChanged && oldNet != net) changes.push_back({app.name, std::string(), oldNet, net, net});
  }
  for (const RunningApp& app : before) {
    if (after.Item(app.name)) continue;
    bool machineChanged = false;
    for (const Machine& machine : app.Machines()) {
      if (machine.appCount == 0) continue;
      changes.push_back({app.name, machine.ipAddress, machine.appCount, 0, 0});
      machineChanged = true;
    }
    if (!machineChanged && app.NetCount() != 0)
      changes.push_back({app.name, std::string(), app.NetCount(), 0, 0});
  }
}

}  // namespace vendrake
