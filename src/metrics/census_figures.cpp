#include "metrics/census_figures.h"

#include <algorithm>
#include <climits>

namespace vendrake::metrics {

std::vector<ApplicationInstances> CensusInstances(const RunningApps& census) {
  std::vector<ApplicationInstances> apps;
  apps.reserve(static_cast<size_t>(census.Count()));
  for (const RunningApp& app : census) {
    ApplicationInstances& entry = apps.emplace_back();
    entry.application = app.name;
    entry.machines.reserve(static_cast<size_t>(app.Machines().Count()));
    int64_t counted = 0;
    for (const Machine& m : app.Machines()) {
      entry.machines.push_back({m.ipAddress, m.appCount});
      counted += m.appCount;
    }
    // The machines' counts, where the census has them: a starting machine holds the totals of a
    // summary beside the records of the machines that answer its request, which add up to more
    // than runs until its request round closes. Before any record, the summary's total.
    entry.networkInstances =
        entry.machines.empty() ? app.NetCount() : static_cast<int32_t>(std::min<int64_t>(counted, INT32_MAX));
  }
  return apps;
}

std::vector<LocalInstances> LocalInstancesOf(const LocalCounts& local) {
  std::vector<LocalInstances> apps;
  local.ForEachLocalCount([&](std::string_view name, int32_t count) { apps.push_back({std::string(name), count}); });
  return apps;
}

}  // namespace vendrake::metrics
