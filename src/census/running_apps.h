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

  // Creates the record (net count 0, no machines) unless one exists; an existing one is untouched.
  void Add(std::string_view appName);
  Ptr Item(std::string_view appName) const { return records_.Item(appName); }
  Ptr Item(int32_t position) const { return records_.ItemAt(position); }
  int32_t Count() const { return records_.Count(); }
  // Discards every record; records a caller still holds stay valid but leave the census.
  void Reset() { records_.Clear(); }
  void Remove(std::string_view appName) { records_.Remove(appName); }
  void Remove(int32_t position) { records_.RemoveAt(position); }

  auto begin() const { return records_.begin(); }
  auto end() const { return records_.end(); }

 private:
  KeyedCollection<RunningApp> records_;
};

}  // namespace vendrake
