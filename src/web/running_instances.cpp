/*
 * Keeps this machine's running instances as the service observer callbacks report them. The
 * constructor registers the observer and the destructor removes it. Each start is stored under its
 * bus name and handle, with a growing sequence number that Now sorts by.
 */
#include "web/running_instances.h"

#include <algorithm>
#include <chrono>

#include "history/command_secrets.h"
#include "history/process_identity.h"

namespace vendrake::web {

RunningInstances::RunningInstances(Service& service) : service_(service) {
  service_.AddServiceObserver(this);
}

RunningInstances::~RunningInstances() { service_.RemoveServiceObserver(this); }

void RunningInstances::OnInstanceStarted(const InstanceInfo& instance) {
  RunningInstance r;
  r.application = instance.application;
  if (instance.client.uid) {
    r.user = history::UserName(*instance.client.uid);
    if (r.user.empty()) r.user = std::to_string(*instance.client.uid);
  }
  if (instance.client.pid) r.command = history::MaskSecrets(history::CommandLine(*instance.client.pid));
  // A refiled instance with a known start time keeps it, and every other start is stamped with the
  // current wall time in milliseconds.
  r.sinceMs = instance.refiled && instance.startedAtMs > 0
                  ? instance.startedAtMs
                  : std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // A start under a key already present replaces that entry and moves it to the end of the order.
  running_[{instance.client.uniqueName, instance.handle}] = {started_++, std::move(r)};
}

void RunningInstances::OnInstanceEnded(const InstanceInfo& instance) {
  running_.erase({instance.client.uniqueName, instance.handle});
}

std::vector<RunningInstance> RunningInstances::Now() const {
  std::vector<const std::pair<uint64_t, RunningInstance>*> order;
  for (const auto& [key, entry] : running_) order.push_back(&entry);
  std::sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::vector<RunningInstance> now;
  for (auto* entry : order) now.push_back(entry->second);
  return now;
}

}  // namespace vendrake::web
