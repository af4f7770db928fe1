// The peers whose datagrams the network manager takes (ALLOWED_PEERS): IPv4 addresses and networks,
// "10.1.0.0/16 10.2.3.4". The census protocol has no authentication, so this is a filter on the
// sender's address and no more; an empty setting takes every peer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendrake {

class PeerAllowList {
 public:
  // Entries are separated by blanks, tabs, commas or semicolons; each is an address in dotted
  // decimal or an address "/" a prefix length from 0 to 32 (host bits beyond the prefix are
  // ignored). An entry that is neither is left out and, when rejected is given, added to it. A
  // setting that holds entries but none that reads allows no peer at all.
  static PeerAllowList Parse(std::string_view text, std::vector<std::string>* rejected = nullptr);

  // No list was set: every peer is taken.
  bool TakesEveryone() const { return !set_; }
  // A list was set, but no entry of it reads: no peer is taken.
  bool TakesNoOne() const { return set_ && networks_.empty(); }
  // Is a datagram from this sender (dotted decimal, as the socket reports it) taken?
  bool Allows(std::string_view address) const;

 private:
  struct Network {
    uint32_t address = 0;  // host byte order, host bits cleared
    uint32_t mask = 0;
  };
  bool set_ = false;
  std::vector<Network> networks_;
};

}  // namespace vendrake
