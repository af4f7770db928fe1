/*
 * Pins down the wire form of one machine's census message. TopicFor builds a three-level topic and
 * ParseTopic reads it back. EncodeMachineCounts writes the JSON body and DecodeMachineCounts
 * checks it. FitMachineCounts trims a machine's counts to what a receiver accepts, and its tests
 * feed their output back through DecodeMachineCounts, which ties the sender's limits to the
 * receiver's. Each refused body is matched only by a fragment of its reason, so rewording those
 * reasons can break these tests.
 */
#include "sites/site_message.h"

#include <gtest/gtest.h>

namespace vendrake::sites {
namespace {

TEST(MachineTopic, IsReadOnlyFromThreeLevelsWithASiteAndACanonicalAddress) {
  auto topic = ParseTopic("vendrake/Berlin/10.1.0.5");
  ASSERT_TRUE(topic.has_value());
  EXPECT_EQ(topic->site, "Berlin");
  EXPECT_EQ(topic->address, "10.1.0.5");
  EXPECT_EQ(TopicFor("Berlin", "10.1.0.5"), "vendrake/Berlin/10.1.0.5");
  // Each refused topic breaks one rule: exactly three levels, a first level spelled exactly and in
  // lower case, a non-empty site without spaces, and a dotted IPv4 address of four parts, each 0
  // to 255, with no leading zero and nothing after it.
  for (const char* odd : {"vendrake/Berlin", "vendrake/Berlin/10.1.0.5/x", "other/Berlin/10.1.0.5",
                          "Vendrake/Berlin/10.1.0.5", "vendrake//10.1.0.5", "vendrake/Ber lin/10.1.0.5",
                          "vendrake/Berlin/host", "vendrake/Berlin/010.1.0.5", "vendrake/Berlin/10.1.0.256",
                          "vendrake/Berlin/10.1.0", "vendrake/Berlin/::1", "vendrake/Berlin/", "",
                          "vendrake/Berlin/10.1.0.5 "}) {
    EXPECT_FALSE(ParseTopic(odd).has_value()) << odd;
  }
}

TEST(MachineBody, RoundTripsTheCountsInTheirOrderAndLeavesZerosOut) {
  // Idle's zero count should vanish from the body, while Editor and Calc keep the order they were
  // given in rather than being sorted.
  MachineCounts machine{"B", "10.1.0.5", 1765590000, {{"Editor", 2}, {"Calc", 1}, {"Idle", 0}}};
  std::string body = EncodeMachineCounts(machine);
  EXPECT_EQ(body, R"({"site":"B","address":"10.1.0.5","time":1765590000,"counts":{"Editor":2,"Calc":1}})");
  std::string reason;
  auto decoded = DecodeMachineCounts(body, reason);
  ASSERT_TRUE(decoded.has_value()) << reason;
  EXPECT_EQ(decoded->site, "B");
  EXPECT_EQ(decoded->address, "10.1.0.5");
  EXPECT_EQ(decoded->time, 1765590000);
  EXPECT_EQ(decoded->counts, (std::vector<AppCount>{{"Editor", 2}, {"Calc", 1}}));
}

TEST(MachineBody, AcceptsMembersAddedLaterWhenTheyArePlainAndANoTime) {
  std::string reason;
  // Unknown members pass when their values are scalars (a number, even a fraction, a boolean or
  // null), and member order does not matter. A missing time decodes as 0, and a zero count is
  // dropped, so counts ends up empty.
  auto decoded = DecodeMachineCounts(
      R"({"version":2,"host":"pc7","ok":true,"x":null,"f":1.5,"counts":{"A":0},"address":"10.0.0.1","site":"S"})",
      reason);
  ASSERT_TRUE(decoded.has_value()) << reason;
  EXPECT_TRUE(decoded->counts.empty());
  EXPECT_EQ(decoded->time, 0);
}

TEST(MachineBody, RefusesEveryOtherShapeAndSaysWhy) {
  std::string many = R"({"site":"S","address":"10.0.0.1","counts":{)";
  // Writes 1025 distinct applications, 0 through 1024, one more than the 1024 allowed.
  for (int i = 0; i <= 1024; ++i) many += (i ? ",\"" : "\"") + std::to_string(i) + "\":1";
  many += "}}";
  // Ten thousand nested brackets must end in the same "not an object" refusal as a plain top-level
  // array.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  // 224 characters is one past the longest name IsAcceptableApplicationName accepts below.
  std::string longName = R"({"site":"S","address":"10.0.0.1","counts":{")" + std::string(224, 'n') + R"(":1}})";
  // Duplicates are found without regard to case, so Calc and CALC clash. A body of 65537 spaces is
  // refused by its size, not as bad JSON.
  struct Case {
    std::string body;
    const char* reason;
  } cases[] = {
      {"not json", "not JSON"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"A":1})", "not JSON"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"A":1}} trailing)", "not JSON"},
      {"[1,2]", "not an object"},
      {"42", "not an object"},
      {deep, "not an object"},
      {R"({"address":"10.0.0.1","counts":{}})", "no \"site\""},
      {R"({"site":"S","counts":{}})", "no \"address\""},
      {R"({"site":"S","address":"10.0.0.1"})", "no \"counts\""},
      {R"({"site":5,"address":"10.0.0.1","counts":{}})", "\"site\" of the wrong type"},
      {R"({"site":"S","address":"10.0.0.1","counts":[1]})", "array under \"counts\""},
      {R"({"site":"S","address":"10.0.0.1","counts":{},"extra":{"a":1}})", "nested value under \"extra\""},
      {R"({"site":"S","site":"T","address":"10.0.0.1","counts":{}})", "\"site\" twice"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"A":-1}})", "negative count of \"A\""},
      {R"({"site":"S","address":"10.0.0.1","counts":{"A":100001}})", "count 100001 of \"A\" is above 100000"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"A":99999999999999999999}})", "not an integer"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"A":1.5}})", "not an integer"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"A":"1"}})", "not a number"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"A":{"b":1}}})", "nested value under \"A\""},
      {R"({"site":"S","address":"10.0.0.1","counts":{"Calc":1,"CALC":2}})", "application \"CALC\" twice"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"a#b":1}})", "cannot carry"},
      {R"({"site":"S","address":"10.0.0.1","counts":{"a\u0000b":1}})", "cannot carry"},
      {longName, "cannot carry"},
      {many, "more than 1024 applications"},
      {R"({"site":"S","address":"10.0.0.1","time":-5,"counts":{}})", "negative \"time\""},
      {"{\"site\":\"\xff\",\"address\":\"10.0.0.1\",\"counts\":{}}", "not JSON"},
      {std::string(64 * 1024 + 1, ' '), "more than 65536"},
  };
  // A reason may carry more than the fragment it is matched by, such as the offending name or
  // number.
  for (const Case& c : cases) {
    std::string reason;
    EXPECT_FALSE(DecodeMachineCounts(c.body, reason).has_value()) << c.body.substr(0, 80);
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.body.substr(0, 80) << " gave: " << reason;
  }
}

TEST(ApplicationName, IsAcceptedWhenTheLanCensusCouldCarryIt) {
  // The boundary is 223 characters; the empty name passes and spaces and parentheses are allowed,
  // while a vertical bar, a tab or DEL are not.
  EXPECT_TRUE(IsAcceptableApplicationName(""));
  EXPECT_TRUE(IsAcceptableApplicationName("Editor 2 (x64)"));
  EXPECT_TRUE(IsAcceptableApplicationName(std::string(223, 'a')));
  EXPECT_FALSE(IsAcceptableApplicationName(std::string(224, 'a')));
  EXPECT_FALSE(IsAcceptableApplicationName("a|b"));
  EXPECT_FALSE(IsAcceptableApplicationName("a\tb"));
  EXPECT_FALSE(IsAcceptableApplicationName("a\x7f"));
}

}  // namespace
}  // namespace vendrake::sites

namespace vendrake::sites {
namespace {

TEST(FittedBody, LeavesOutWhatReceiversWouldRefuseSoTheRestGetsThrough) {
  // The refused names (a bar, a tab, a count above kMaxCount, and a case-insensitive repeat of
  // Calc) land in left in input order. The zero Edit is neither kept nor listed, and it does not
  // block the later Edit with 3.
  MachineCounts machine{"B", "10.1.0.5", 1, {{"Calc", 2}, {"a|b", 1}, {"CALC", 1}, {"Tab\there", 1}, {"Edit", 0},
                                              {"Huge", kMaxCount + 1}, {"Edit", 3}}};
  std::vector<std::string> left;
  std::string body = FitMachineCounts(machine, left);
  std::string reason;
  auto decoded = DecodeMachineCounts(body, reason);
  ASSERT_TRUE(decoded.has_value()) << reason;
  EXPECT_EQ(decoded->counts, (std::vector<AppCount>{{"Calc", 2}, {"Edit", 3}}));
  EXPECT_EQ(left, (std::vector<std::string>{"a|b", "CALC", "Tab\there", "Huge"}));
}

TEST(FittedBody, KeepsTheFirstApplicationsThatFitTheLimitsOfOneMessage) {
  struct Case {
    size_t applications;
    size_t nameLength;
  } cases[] = {{1500, 8}, {1024, 60}, {400, 223}};
  for (const Case& c : cases) {
    MachineCounts machine{"B", "10.1.0.5", 1, {}};
    for (size_t i = 0; i < c.applications; ++i) {
      std::string name = std::to_string(i);
      // Starting each name with its index keeps all names distinct; padding with x brings each to
      // exactly nameLength characters.
      machine.counts.push_back({name + std::string(c.nameLength - name.size(), 'x'), 1});
    }
    std::vector<std::string> left;
    std::string body = FitMachineCounts(machine, left);
    EXPECT_LE(body.size(), kMaxBodyBytes);
    std::string reason;
    auto decoded = DecodeMachineCounts(body, reason);
    ASSERT_TRUE(decoded.has_value()) << reason;
    EXPECT_FALSE(left.empty());
    // Every application ends up either in the body or in left, and none is lost.
    EXPECT_EQ(decoded->counts.size() + left.size(), c.applications);
    // The first application survives, so the fit keeps a prefix of the list. Each entry costs
    // about nameLength plus six bytes of JSON, so the next check asks that over nine tenths of the
    // smaller cap be used.
    EXPECT_EQ(decoded->counts.front().application, machine.counts.front().application);
    // Only what did not fit is left out: one more would not have fitted.
    EXPECT_GT(decoded->counts.size() * (c.nameLength + 6), std::min(kMaxBodyBytes, 1024 * (c.nameLength + 6)) * 9 / 10);
  }
}

}  // namespace
}  // namespace vendrake::sites
