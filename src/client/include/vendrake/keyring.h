// The seal of the LAN's census datagrams with a keyring (LAN_KEYRING), as the service reports it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "vendrake/bus.h"

namespace vendrake {

struct LanKeyringState {
  struct Key {
    std::string Id;       // eight hexadecimal digits
    std::string Label;    // as the keyring file names it; may be empty
    uint64_t Opened = 0;  // sealed datagrams it opened since the service started
  };
  // "sealed" (only sealed datagrams are taken) or "migration" (plain ones too, from ALLOWED_PEERS).
  // Empty without a keyring: the plain protocol, or a service from before the keyring.
  std::string Mode;
  std::string File;
  std::string SealingKey;  // the id of the key that seals what the machine sends
  std::vector<Key> Keys;   // in the keyring's order
  // Datagrams the seal dropped, by reason ("unsealed", "unknownKey", "unopened", "wrongSender",
  // "replayed", "stale"), in the order the service gives them.
  std::vector<std::pair<std::string, uint64_t>> Dropped;
  std::string Error;  // why the keyring file could not be read again when it last changed

  bool Configured() const { return !Mode.empty(); }
};

// Reads the seal's state; throws Error.
LanKeyringState Keyring(const Bus& bus);

}  // namespace vendrake
