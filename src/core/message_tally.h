// What the network manager has sent, received and dropped, by message kind and by reason, since
// the manager was made (it lives as long as the service): counters that never go back, as the
// metrics need them. Apart from NetworkCounters, which the status window shows and which start
// again at every load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "census/protocol.h"

namespace vendrake {

struct MessageTally {
  // By MessageKind (kUnknown's place stays 0).
  std::array<uint64_t, 6> sent{};      // datagrams broadcast
  std::array<uint64_t, 6> received{};  // datagrams heard and handled by their kind
  // Datagrams dropped, by reason.
  uint64_t malformed = 0;       // not a census message, an unknown kind, or a record that cannot be read
  uint64_t tooLong = 0;         // over 255 bytes
  uint64_t own = 0;             // this machine's own APP_INF or APP_REQ_SUMMARY coming back
  uint64_t wrongInterface = 0;  // came in on another interface than LOCAL_IP_ADDRESS's
  uint64_t receiveError = 0;    // reads of the socket that failed
  uint64_t notAllowed = 0;      // from a sender outside ALLOWED_PEERS
  uint64_t implausible = 0;     // a count above what one machine can run (CENSUS_MAX_COUNT)
  // With a keyring (LAN_KEYRING), by what the seal found.
  uint64_t unsealed = 0;     // plain, where only sealed datagrams are taken
  uint64_t unknownKey = 0;   // sealed with a key not in the keyring
  uint64_t unopened = 0;     // does not open: another key with the same id, bytes changed or cut
  uint64_t wrongSender = 0;  // names another sender than the address it came from
  uint64_t replayed = 0;     // taken from that sender before
  uint64_t stale = 0;        // its time stamp lies outside the window around this machine's clock

  static size_t Index(MessageKind kind) { return static_cast<size_t>(kind); }
};

}  // namespace vendrake
