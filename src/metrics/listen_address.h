// The address of the metrics endpoint, as the registry value METRICS_LISTEN gives it:
// "127.0.0.1:9466", "[::1]:9466", or ":9466" for every address of the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendrake::metrics {

inline constexpr std::string_view kMetricsListenValue = "METRICS_LISTEN";
// The same address under a name that fits the census page as well as the metrics; where both are
// set, this one is taken.
inline constexpr std::string_view kHttpListenValue = "HTTP_LISTEN";

struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 address literal (without brackets); empty for every address
  uint16_t port = 0;
};

// The address, or none with problem saying what is wrong. Blanks around the text are ignored; an
// empty text is no address and no problem (the endpoint is off).
std::optional<ListenAddress> ParseListenAddress(std::string_view text, std::string& problem);

}  // namespace vendrake::metrics
