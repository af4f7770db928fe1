// CAP_COORDINATOR and its companions as the registry holds them: what is taken, and the words for
// what is not.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "limits/coordinator_settings.h"

namespace vendrake {
namespace {

// One row of the endpoint table: the CAP_COORDINATOR text, whether a CA path is also set, the URLs
// expected from it, and a fragment expected in the single problem.
struct EndpointCase {
  const char* setting;
  bool withCa;
  std::vector<std::string> urls;  // empty: unusable
  const char* problem;            // part of the problem's text ("" for none)
};

class CoordinatorEndpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(CoordinatorEndpoints, ParsesOrSaysWhy) {
  const auto& c = GetParam();
  CoordinatorValues values;
  values.coordinator = std::string(c.setting);
  if (c.withCa) values.ca = std::string("/etc/vendrake/etcd-ca.pem");
  CoordinatorSettings settings = ParseCoordinatorSettings(values);
  // configured is true for every row, unusable ones included, because the setting is present;
  // Usable then follows whether any endpoint was kept.
  EXPECT_TRUE(settings.configured);
  std::vector<std::string> urls;
  for (const auto& endpoint : settings.endpoints) urls.push_back(endpoint.Url());
  EXPECT_EQ(urls, c.urls);
  EXPECT_EQ(settings.Usable(), !c.urls.empty());
  // An empty fragment means no problem at all; otherwise exactly one problem must contain it.
  if (*c.problem == '\0') {
    EXPECT_TRUE(settings.problems.empty()) << settings.problems.front();
  } else {
    ASSERT_EQ(settings.problems.size(), 1u);
    EXPECT_NE(settings.problems.front().find(c.problem), std::string::npos) << settings.problems.front();
  }
}

// A bare host becomes http on port 2379, and a CA path turns the scheme to https; the scheme's
// letters ignore case, IPv6 brackets are kept and a trailing slash is dropped; commas and blanks
// both separate members, and a blank-only list names none.
INSTANTIATE_TEST_SUITE_P(
    Table, CoordinatorEndpoints,
    ::testing::Values(EndpointCase{"http://10.0.0.1:2379", false, {"http://10.0.0.1:2379"}, ""},
                      EndpointCase{
                          "10.0.0.1, 10.0.0.2:2479 etcd-3.example.org",
                          false,
                          {"http://10.0.0.1:2379", "http://10.0.0.2:2479", "http://etcd-3.example.org:2379"},
                          ""},
                      EndpointCase{"10.0.0.1:2379", true, {"https://10.0.0.1:2379"}, ""},
                      EndpointCase{"HTTPS://[fd00::1]:2379/", false, {"https://[fd00::1]:2379"}, ""},
                      EndpointCase{"", false, {}, "names no etcd member"},
                      EndpointCase{" , ", false, {}, "names no etcd member"},
                      EndpointCase{"etcd://10.0.0.1:2379", false, {}, "neither http:// nor https://"},
                      EndpointCase{"10.0.0.1:0", false, {}, "no port between 1 and 65535"},
                      EndpointCase{"10.0.0.1:70000", false, {}, "no port between 1 and 65535"},
                      EndpointCase{"10.0.0.1:", false, {}, "no port after its colon"},
                      EndpointCase{"http://10.0.0.1:2379/v3", false, {}, "has a path"},
                      EndpointCase{"user@10.0.0.1", false, {}, "no host name or address"},
                      EndpointCase{"[fd00::1", false, {}, "no closing ]"},
                      // One bad member in a list: none is used, so that seats never go to part of a cluster.
                      EndpointCase{"10.0.0.1:2379,10.0.0.2:x", false, {}, "no port between 1 and 65535"}));

// Only the coordinator setting makes the settings configured; a companion alone gives neither
// endpoints nor problems.
TEST(CoordinatorSettings, AbsentMeansNothingConfigured) {
  CoordinatorValues values;
  values.lease = 1;  // companions alone change nothing
  CoordinatorSettings settings = ParseCoordinatorSettings(values);
  EXPECT_FALSE(settings.configured);
  EXPECT_FALSE(settings.Usable());
  EXPECT_TRUE(settings.problems.empty());
}

TEST(CoordinatorSettings, DefaultsAndCompanions) {
  CoordinatorValues values;
  values.coordinator = std::string("10.0.0.1");
  CoordinatorSettings defaults = ParseCoordinatorSettings(values);
  EXPECT_EQ(defaults.lease.count(), 10);
  EXPECT_FALSE(defaults.admitWhenUnreachable);
  EXPECT_EQ(defaults.prefix, "/vendrake/seats");

  values.lease = 30;
  // The policy word is trimmed and its case ignored, and trailing slashes are cut from the prefix,
  // so "/site-a/seats//" becomes "/site-a/seats".
  values.unreachable = std::string(" Admit ");
  values.prefix = std::string("/site-a/seats//");
  CoordinatorSettings set = ParseCoordinatorSettings(values);
  EXPECT_TRUE(set.problems.empty());
  EXPECT_EQ(set.lease.count(), 30);
  EXPECT_TRUE(set.admitWhenUnreachable);
  EXPECT_EQ(set.prefix, "/site-a/seats");
}

// One companion row: the name used for the test instance, values with one companion set wrongly, a
// fragment of the single problem it must cause, and whether the endpoints stay usable.
struct CompanionCase {
  const char* name;
  CoordinatorValues values;
  const char* problem;
  bool usable;
};

class CoordinatorCompanions : public ::testing::TestWithParam<CompanionCase> {};

TEST_P(CoordinatorCompanions, FallBackOrStopAndSayWhy) {
  CoordinatorValues values = GetParam().values;
  // A valid coordinator is set on every row, so the one problem must come from the companion.
  values.coordinator = std::string("10.0.0.1");
  CoordinatorSettings settings = ParseCoordinatorSettings(values);
  ASSERT_EQ(settings.problems.size(), 1u);
  EXPECT_NE(settings.problems.front().find(GetParam().problem), std::string::npos)
      << settings.problems.front();
  // A bad lease, policy or prefix only falls back and leaves the endpoints usable; a relative CA
  // path or a certificate without its key makes them unusable.
  EXPECT_EQ(settings.Usable(), GetParam().usable);
  // What falls back falls back to the safe default.
  EXPECT_FALSE(settings.admitWhenUnreachable);
  EXPECT_EQ(settings.lease.count(), 10);
}

// Builds values with just the field named by the member pointer set; RegVariant takes both numbers
// and text, as the rows pass 1, 601 and strings alike.
CoordinatorValues With(RegVariant CoordinatorValues::*field, RegVariant value) {
  CoordinatorValues values;
  values.*field = std::move(value);
  return values;
}

// Leases of 1 and 601 are out of range while 30 is taken, and a lease given as text fails even
// when it reads as digits; a policy stored as a number and a prefix of "/" alone are refused too.
// The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, CoordinatorCompanions,
    ::testing::Values(
        CompanionCase{"LeaseTooShort", With(&CoordinatorValues::lease, 1), "LEASE_SECONDS must be", true},
        CompanionCase{"LeaseTooLong", With(&CoordinatorValues::lease, 601), "LEASE_SECONDS must be", true},
        CompanionCase{"LeaseAsText", With(&CoordinatorValues::lease, std::string("10")),
                      "LEASE_SECONDS must be", true},
        CompanionCase{"PolicyMisspelt", With(&CoordinatorValues::unreachable, std::string("allow")),
                      "neither refuse nor admit", true},
        CompanionCase{"PolicyAsDword", With(&CoordinatorValues::unreachable, 1), "is a dword", true},
        CompanionCase{"PrefixWithBlank", With(&CoordinatorValues::prefix, std::string("/a b")), "PREFIX",
                      true},
        CompanionCase{"PrefixRoot", With(&CoordinatorValues::prefix, std::string("/")), "PREFIX", true},
        CompanionCase{"RelativeCa", With(&CoordinatorValues::ca, std::string("ca.pem")),
                      "not an absolute path", false},
        CompanionCase{"CertWithoutKey", With(&CoordinatorValues::cert, std::string("/etc/c.pem")),
                      "go together", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendrake
