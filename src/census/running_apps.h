// The census of all applications: one RunningApp per application name, in insertion order.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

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
  // Discards every record; records a caller still holds stay valid but leave the census.
  void Reset();
  void Remove(std::string_view appName);
  void Remove(int32_t position);

  // The machine records of all applications together.
  int64_t MachineRecordCount() const { return tally_->records; }

  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

 private:
  KeyedCollection<RunningApp> records_;
  std::shared_ptr<MachineTally> tally_ = std::make_shared<MachineTally>();
};

}  // namespace vendrake
