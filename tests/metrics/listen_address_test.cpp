/*
 * Table-driven tests of ParseListenAddress, which reads host:port text into a ListenAddress or
 * leaves a problem message. Each case gives the expected host and port, or null for no address,
 * together with a piece of the expected problem text or null for none.
 */
#include "metrics/listen_address.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vendrake::metrics {
namespace {

struct AddressCase {
  const char* text;
  const char* host;  // null: no address
  uint16_t port;
  // Blank input yields no address and also no problem.
  const char* problem;  // a piece of it; null for none
};

class ListenAddresses : public ::testing::TestWithParam<AddressCase> {};

// When c.problem is null the problem string must be empty. Otherwise it need only contain
// c.problem, so the wording around that piece may vary.
TEST_P(ListenAddresses, AreReadOrSaidWhatIsWrong) {
  const AddressCase& c = GetParam();
  std::string problem;
  std::optional<ListenAddress> address = ParseListenAddress(c.text, problem);
  if (c.host != nullptr) {
    ASSERT_TRUE(address) << c.text << ": " << problem;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  } else {
    EXPECT_FALSE(address) << c.text;
  }
  if (c.problem == nullptr) {
    EXPECT_EQ(problem, "") << c.text;
  } else {
    EXPECT_THAT(problem, ::testing::HasSubstr(c.problem)) << c.text;
  }
}

// The cases show the rules. A leading and trailing space is trimmed, and an empty host is allowed.
// The port must be plain decimal from 1 to 65535, so +80, inner spaces and leading zeros as in
// 000009466 are refused. Host names are refused. IPv6 addresses need brackets with the colon
// straight after them, and an IPv4 address inside brackets is refused.
INSTANTIATE_TEST_SUITE_P(Cases, ListenAddresses,
                         ::testing::Values(AddressCase{"127.0.0.1:9466", "127.0.0.1", 9466, nullptr},
                                           AddressCase{":9466", "", 9466, nullptr},
                                           AddressCase{"  10.77.74.1:1  ", "10.77.74.1", 1, nullptr},
                                           AddressCase{"[::1]:65535", "::1", 65535, nullptr},
                                           AddressCase{"", nullptr, 0, nullptr},
                                           AddressCase{"   ", nullptr, 0, nullptr},
                                           AddressCase{"9466", nullptr, 0, "no port"},
                                           AddressCase{"127.0.0.1", nullptr, 0, "no port"},
                                           AddressCase{"127.0.0.1:", nullptr, 0, "is not a port"},
                                           AddressCase{":0", nullptr, 0, "between 1 and 65535"},
                                           AddressCase{":65536", nullptr, 0, "between 1 and 65535"},
                                           AddressCase{":+80", nullptr, 0, "is not a port"},
                                           AddressCase{":94 66", nullptr, 0, "is not a port"},
                                           AddressCase{":000009466", nullptr, 0, "is not a port"},
                                           AddressCase{"localhost:9466", nullptr, 0, "not a host name"},
                                           AddressCase{"127.0.0.256:9466", nullptr, 0, "not an IPv4 address"},
                                           AddressCase{"::1:9466", nullptr, 0, "[address]:port"},
                                           AddressCase{"[::1]9466", nullptr, 0, "[address]:port"},
                                           AddressCase{"[::1", nullptr, 0, "[address]:port"},
                                           AddressCase{"[10.0.0.1]:80", nullptr, 0, "not an IPv6 address"}));

}  // namespace
}  // namespace vendrake::metrics
