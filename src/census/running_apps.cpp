#include "census/running_apps.h"

#include <utility>

#include "support/service_error.h"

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
  record->name = std::string(appName);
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
  RunningApps kept;
  if (RemoteMachineRecordCount() > 0) kept.TakeRemotePartOf(*this);
  records_ = std::move(kept.records_);
  tally_ = std::move(kept.tally_);
}

void RunningApps::SetRemoteCount(std::string_view appName, std::string_view machineKey, int32_t count,
                                 std::vector<CountChange>* changes) {
  Ptr app = Item(appName);
  if (!app) {
    if (count == 0) return;
    // Checked before the record is made, so that a refused count leaves no empty record behind.
    if (count < 0) RaiseRuntimeError(err::kInvalidProcedureCall);
    Add(appName);
    app = Item(appName);
  }
  const int32_t previous = app->SetRemoteValue(machineKey, count);
  const int32_t net = app->NetCount();
  if (changes && previous != count) changes->push_back({app->name, std::string(machineKey), previous, count, net});
  if (net == 0) Remove(appName);
}

void RunningApps::TakeRemotePartOf(const RunningApps& census) {
  for (const RunningApp& app : census) {
    if (app.Machines().RemoteRecords() == 0) continue;
    for (const Machine& machine : app.Machines()) {
      if (!IsRemoteMachineKey(machine.ipAddress)) continue;
      Add(app.name);
      Item(app.name)->SetRemoteValue(machine.ipAddress, machine.appCount);
    }
  }
}

}  // namespace vendrake
