// The applications with live clients at this machine, each with its clients, and the one handle
// counter of the run. The connection files a client here when it starts its network count; an
// application's number of clients is the local count it hands to the network manager, and the
// network manager reads the counts from here whenever it answers its peers or refiles its census.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "census/local_counts.h"
#include "lifelist/local_clients.h"
#include "support/keyed_collection.h"

namespace vendrake {

class LifeList : public LocalCounts {
 public:
  using Ptr = std::shared_ptr<LocalClients>;

  // A new life list has issued no handle; lastHandle lets a test start near the counter's end.
  explicit LifeList(int32_t lastHandle = 0) : lastHandle_(lastHandle) {}

  // Issues the next handle and files it under the application (creating its entry). Past the
  // 32-bit maximum it fails with error 6; no handle is issued, and an entry this call created
  // stays, empty.
  int32_t Add(std::string_view appName);
  // Takes the client out; the entry goes when its last client does. Absent names or handles: nothing.
  void RemoveApp(std::string_view appName, int32_t handle);
  Ptr Item(std::string_view appName) const { return apps_.Item(appName); }
  int32_t Count() const { return apps_.Count(); }
  void Remove(std::string_view appName) { apps_.Remove(appName); }

  auto begin() const { return apps_.begin(); }
  auto end() const { return apps_.end(); }

  // This machine's counts as the census reads them.
  int32_t LocalCount(std::string_view appName) const override;
  int32_t LocalCount(std::string_view appName, uint64_t foldedKeyHash) const override;
  int32_t LocalApplications() const override { return Count(); }
  void ForEachLocalCount(const std::function<void(std::string_view, int32_t)>& visit) const override;

 private:
  KeyedCollection<LocalClients> apps_;
  int32_t lastHandle_;
};

}  // namespace vendrake
