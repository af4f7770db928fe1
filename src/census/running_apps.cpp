#include "census/running_apps.h"

#include <utility>

namespace vendrake {
namespace {

// A record that leaves the census no longer counts in its tally.
void Leave(const RunningApps::Ptr& record) {
  if (record) record->Machines().CountIn(nullptr);
}

}  // namespace

RunningApps::RunningApps(RunningApps&& other)
    : records_(std::move(other.records_)),
      tally_(std::exchange(other.tally_, std::make_shared<MachineTally>())) {}

RunningApps& RunningApps::operator=(RunningApps&& other) {
  if (this != &other) {
    records_ = std::move(other.records_);
    tally_ = std::exchange(other.tally_, std::make_shared<MachineTally>());
  }
  return *this;
}

void RunningApps::Add(std::string_view appName) {
  if (records_.Contains(appName)) return;
  auto record = std::make_shared<RunningApp>();
  record->Name = std::string(appName);
  record->Machines().CountIn(tally_);
  // An empty name is a key like any other: a peer that sends one gets it counted, not refused.
  records_.Add(appName, std::move(record));
}

void RunningApps::Remove(std::string_view appName) {
  Leave(records_.Item(appName));
  records_.Remove(appName);
}

void RunningApps::Remove(int32_t position) {
  Leave(records_.ItemAt(position));
  records_.RemoveAt(position);
}

void RunningApps::Reset() {
  // Records a caller still holds keep counting in the old tally, which no census reads any more.
  records_.Clear();
  tally_ = std::make_shared<MachineTally>();
}

}  // namespace vendrake
