#include "lifelist/life_list.h"

#include "support/checked.h"

namespace vendrake {

int32_t LifeList::Add(std::string_view appName) {
  if (!apps_.Item(appName)) {
    auto entry = std::make_shared<LocalClients>();
    entry->name = std::string(appName);
    apps_.Add(appName, std::move(entry));
  }
  // The entry made above stays when the counter overflows: the caller sees error 6, and the empty
  // entry is what a later Add of the application finds.
  lastHandle_ = CheckedAdd(lastHandle_, 1);
  apps_.Item(appName)->Add(lastHandle_);
  return lastHandle_;
}

void LifeList::RemoveApp(std::string_view appName, int32_t handle) {
  Ptr entry = apps_.Item(appName);
  if (!entry) return;
  entry->Remove(handle);
  if (entry->Count() == 0) apps_.Remove(appName);
}

int32_t LifeList::LocalCount(std::string_view appName) const {
  return LocalCount(appName, HashFoldedKey(appName));
}

int32_t LifeList::LocalCount(std::string_view appName, uint64_t foldedKeyHash) const {
  const LocalClients* entry = apps_.Get(appName, foldedKeyHash);
  return entry ? entry->Count() : 0;
}

void LifeList::ForEachLocalCount(const std::function<void(std::string_view, int32_t)>& visit) const {
  for (const LocalClients& entry : apps_)
    if (entry.Count() > 0) visit(entry.name, entry.Count());
}

}  // namespace vendrake
