// ALLOWED_PEERS: addresses and networks whose datagrams are taken.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "census/peer_allow_list.h"

namespace vendrake {
namespace {

// One setting with the addresses it must take, the addresses it must refuse, and the entries Parse
// must report as unreadable, in their setting order; the default is no reported entries.
struct AllowCase {
  const char* name;
  const char* setting;
  std::vector<std::string> allowed;
  std::vector<std::string> refused;
  std::vector<std::string> rejectedEntries = {};
};

// gtest prints a parameter through this overload, so a failing case shows its name.
void PrintTo(const AllowCase& c, std::ostream* out) { *out << c.name; }

const AllowCase kAllowCases[] = {
    {"NoSettingTakesEveryone", "", {"10.1.2.3", "192.168.0.1", "not an address"}, {}},
    {"BlanksAloneAreNoSetting", "  \t ", {"10.1.2.3"}, {}},
    {"NetworksAndAddresses",
     "10.1.0.0/16 10.2.3.4",
     {"10.1.0.0", "10.1.255.255", "10.2.3.4"},
     {"10.2.3.5", "10.0.255.255", "10.3.0.1", "", "10.1.2", "10.1.2.3.4", "garbage"}},
    {"CommasSemicolonsAndTabsSeparate",
     "10.2.3.4,10.2.3.5;\t10.2.3.6",
     {"10.2.3.4", "10.2.3.5", "10.2.3.6"},
     {"10.2.3.7"}},
    {"HostBitsBeyondThePrefixAreIgnored", "192.168.7.200/24", {"192.168.7.1"}, {"192.168.8.1"}},
    {"PrefixZeroTakesEveryAddress", "0.0.0.0/0", {"1.2.3.4", "255.255.255.255"}, {"nonsense"}},
    {"PrefixThirtyTwoIsOneAddress", "10.9.9.9/32", {"10.9.9.9"}, {"10.9.9.8"}},
    {"UnreadableEntriesAreLeftOutAndTheRestHold",
     "10.1.0.0/33 10.1.0.0/-1 10.1.0.0/ 10.1.0.0/+8 10.1.0/8 host.example 10.1.2.3/8x 10.7.0.1",
     {"10.7.0.1"},
     {"10.1.0.1"},
     {"10.1.0.0/33", "10.1.0.0/-1", "10.1.0.0/", "10.1.0.0/+8", "10.1.0/8", "host.example", "10.1.2.3/8x"}},
    {"ASettingWithNothingReadableTakesNoOne", "everyone", {}, {"10.1.2.3"}, {"everyone"}},
};

class PeerAllowListTest : public testing::TestWithParam<AllowCase> {};

TEST_P(PeerAllowListTest, TakesOnlyTheListedPeers) {
  const AllowCase& c = GetParam();
  std::vector<std::string> rejected;
  PeerAllowList list = PeerAllowList::Parse(c.setting, &rejected);
  for (const std::string& address : c.allowed) EXPECT_TRUE(list.Allows(address)) << address;
  for (const std::string& address : c.refused) EXPECT_FALSE(list.Allows(address)) << address;
  EXPECT_EQ(rejected, c.rejectedEntries);
  // TakesNoOne must hold exactly when a case lists no allowed address, which among these cases is
  // only the setting "everyone".
  EXPECT_EQ(list.TakesNoOne(), c.allowed.empty());
}

// The fourth argument names each test after the case's name field, so those names must be unique
// identifiers.
INSTANTIATE_TEST_SUITE_P(Setting, PeerAllowListTest, testing::ValuesIn(kAllowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendrake
