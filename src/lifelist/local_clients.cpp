/*
 * Creates a LocalClient for each handle and files it under its "#" key.
 */
#include "lifelist/local_clients.h"

namespace vendrake {

void LocalClients::Add(int32_t handle) {
  auto client = std::make_shared<LocalClient>();
  client->Handle = handle;
  clients_.Add(Key(handle), std::move(client));
}

}  // namespace vendrake
