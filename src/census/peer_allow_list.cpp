/*
 * Reads the ALLOWED_PEERS setting into IPv4 networks and tests senders against them. Parse turns
 * each separated entry into a masked address and mask. Allows matches a sender against every
 * network, or takes anyone when no entry appeared.
 */
#include "census/peer_allow_list.h"

#include <arpa/inet.h>

#include <charconv>

namespace vendrake {
namespace {

// A dotted-decimal IPv4 address in host byte order; false when the text is not one.
bool ReadAddress(std::string_view text, uint32_t& address) {
  char buffer[INET_ADDRSTRLEN];
  // inet_pton needs a terminated string, so the text is copied into a buffer sized for the longest
  // dotted quad.
  if (text.empty() || text.size() >= sizeof buffer) return false;
  text.copy(buffer, text.size());
  buffer[text.size()] = '\0';
  in_addr parsed{};
  if (inet_pton(AF_INET, buffer, &parsed) != 1) return false;
  address = ntohl(parsed.s_addr);
  return true;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\r' || c == '\n'; }

}  // namespace

PeerAllowList PeerAllowList::Parse(std::string_view text, std::vector<std::string>* rejected) {
  PeerAllowList list;
  size_t pos = 0;
  while (pos < text.size()) {
    if (IsSeparator(text[pos])) {
      ++pos;
      continue;
    }
    size_t end = pos;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    const std::string_view entry = text.substr(pos, end - pos);
    pos = end;
    // Even an unreadable entry marks the list as set, so a setting of only bad entries takes no
    // one.
    list.set_ = true;

    const size_t slash = entry.find('/');
    uint32_t address = 0;
    int prefix = 32;
    bool readable = ReadAddress(entry.substr(0, slash), address);
    if (readable && slash != std::string_view::npos) {
      const std::string_view length = entry.substr(slash + 1);
      auto [last, ec] = std::from_chars(length.data(), length.data() + length.size(), prefix);
      readable = !length.empty() && ec == std::errc() && last == length.data() + length.size() &&
                 prefix >= 0 && prefix <= 32 && length[0] != '+' && length[0] != '-';
    }
    if (!readable) {
      if (rejected) rejected->emplace_back(entry);
      continue;
    }
    const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    list.networks_.push_back(Network{address & mask, mask});
  }
  return list;
}

bool PeerAllowList::Allows(std::string_view address) const {
  if (!set_) return true;
  uint32_t sender = 0;
  if (!ReadAddress(address, sender)) return false;
  for (const Network& network : networks_)
    if ((sender & network.mask) == network.address) return true;
  return false;
}

}  // namespace vendrake
