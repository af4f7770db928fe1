/*
 * Turns the text of a listen setting into an address literal and a port, or into a problem saying
 * why it cannot. Text starting with '[' is read as a bracketed IPv6 address; anything else as an
 * optional IPv4 address before the last colon. Host names are refused, since inet_pton only takes
 * numeric literals.
 */
#include "metrics/listen_address.h"

#include <arpa/inet.h>

namespace vendrake::metrics {

namespace {

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  // More than five characters is refused before parsing, so the uint32_t cannot overflow: "99999"
  // fits and is then refused by range, while "009466" is refused by length alone.
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  // Port 0 is refused along with anything above 65535.
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

bool IsAddress(int family, const std::string& host) {
  // Sixteen bytes is the size of an IPv6 address, enough for either family's result; only a return
  // of 1 means the text was a valid literal.
  unsigned char buf[16];
  return ::inet_pton(family, host.c_str(), buf) == 1;
}

}  // namespace

std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& problem) {
  problem.clear();
  text = TrimBlanks(text);
  // Blank text is no address and leaves problem empty, as cleared above.
  if (text.empty()) return std::nullopt;

  ListenAddress address;
  std::string_view portText;
  if (text.front() == '[') {
    size_t close = text.find(']');
    // Refuses "[::1]", "[::1]" followed by a colon with nothing after it, and "[::1]9466"; the
    // port must follow "]:" directly.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      problem = "an IPv6 address is written [address]:port";
      return std::nullopt;
    }
    address.host = std::string(text.substr(1, close - 1));
    portText = text.substr(close + 2);
    if (!IsAddress(AF_INET6, address.host)) {
      problem = "\"" + address.host + "\" is not an IPv6 address";
      return std::nullopt;
    }
  } else {
    // The last colon splits host from port, so "::1:9466" gives host "::1", which the check below
    // refuses in favour of the bracketed form.
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      problem = "no port: write address:port, or :port for every address";
      return std::nullopt;
    }
    address.host = std::string(text.substr(0, colon));
    portText = text.substr(colon + 1);
    if (address.host.find(':') != std::string::npos) {
      problem = "an IPv6 address is written [address]:port";
      return std::nullopt;
    }
    // An empty host (":9466") means every address and skips the check.
    if (!address.host.empty() && !IsAddress(AF_INET, address.host)) {
      problem = "\"" + address.host + "\" is not an IPv4 address (write the address, not a host name)";
      return std::nullopt;
    }
  }
  std::optional<uint16_t> port = ParsePort(portText);
  if (!port) {
    problem = "\"" + std::string(portText) + "\" is not a port between 1 and 65535";
    return std::nullopt;
  }
  address.port = *port;
  return address;
}

}  // namespace vendrake::metrics
