#include "metrics/census_figures.h"

namespace vendrake::metrics {

std::vector<ApplicationInstances> CensusInstances(const RunningApps& census) {
  std::vector<ApplicationInstances> apps;
  apps.reserve(static_cast<size_t>(census.Count()));
  for (const RunningApp& app : census) {
    ApplicationInstances& entry = apps.emplace_back();
    entry.application = app.name;
    entry.networkInstances = app.NetCount();
    entry.machines.reserve(static_cast<size_t>(app.Machines().Count()));
    for (const Machine& m : app.Machines()) entry.machines.push_back({m.ipAddress, m.appCount});
  }
  return apps;
}

std::vector<LocalInstances> LocalInstancesOf(const LocalCounts& local) {
  std::vector<LocalInstances> apps;
  local.ForEachLocalCount([&](std::string_view name, int32_t count) { apps.push_back({std::string(name), count}); });
  return apps;
}

}  // namespace vendrake::metrics
