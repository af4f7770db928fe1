// The live clients of one application, keyed "#" + handle, in the order they were added.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "lifelist/local_client.h"
#include "support/keyed_collection.h"

namespace vendrake {

class LocalClients {
 public:
  using Ptr = std::shared_ptr<LocalClient>;

  std::string name;  // the application name, spelled as by the Add that created the entry

  // Appends a client with that handle; a handle already held fails with error 457, entry unchanged.
  void Add(int32_t handle);
  Ptr Item(int32_t handle) const { return clients_.Item(Key(handle)); }
  int32_t Count() const { return clients_.Count(); }
  void Remove(int32_t handle) { clients_.Remove(Key(handle)); }

  auto begin() const { return clients_.begin(); }
  auto end() const { return clients_.end(); }

  // "#" followed by the handle in decimal: #12, #-12.
  static std::string Key(int32_t handle) { return "#" + std::to_string(handle); }

 private:
  KeyedCollection<LocalClient> clients_;
};

}  // namespace vendrake
