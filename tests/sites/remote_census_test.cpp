/*
 * Drives RemoteCensus through Apply, Refuse and its housekeeping calls, and watches the change
 * batches it sends to a registered CensusObserver. The census holds application counts for
 * machines at other sites, keyed by site and address. Each message replaces a machine's counts as
 * a whole, and the observer gets only the differences, each with the machine's old and new count
 * and the new total over all machines. A message that cannot be used is dropped and also takes
 * that machine's earlier counts out, while messages from the census's own site are ignored. The
 * limits test shows which machines a full census evicts to make room.
 */
#include "sites/remote_census.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace vendrake::sites {
namespace {

std::string Body(const std::string& site, const std::string& address, const std::vector<AppCount>& counts) {
  // The time is fixed at 1; where age matters, the tests pass a receive time to Apply instead.
  return EncodeMachineCounts({site, address, 1, counts});
}

// Every reported change as "application machine old->new total", one batch per call.
class Recorder : public CensusObserver {
 public:
  // Each call is kept as one batch, so a test can tell whether one Apply produced a single
  // notification or none at all.
  void OnCensusChanged(std::span<const CountChange> changes) override {
    std::vector<std::string> batch;
    for (const CountChange& c : changes) {
      batch.push_back(c.application + " " + c.machine + " " + std::to_string(c.oldCount) + "->" +
                      std::to_string(c.newCount) + " " + std::to_string(c.netCount));
    }
    batches.push_back(batch);
  }
  std::vector<std::vector<std::string>> batches;
};

class RemoteCensusTest : public ::testing::Test {
 protected:
  // The recorder is registered before any test body runs, so the changes from the very first Apply
  // are recorded.
  RemoteCensusTest() { census.AddObserver(&recorder); }
  RemoteCensus::Outcome Apply(const std::string& site, const std::string& address,
                              const std::vector<AppCount>& counts) {
    return census.Apply(TopicFor(site, address), Body(site, address, counts)).outcome;
  }
  // A census for site A: messages whose topic names site A are the ones it reports as kOwnSite.
  RemoteCensus census{"A"};
  Recorder recorder;
};

TEST_F(RemoteCensusTest, KeysMachinesBySiteAndAddressSoSitesMayReuseAddresses) {
  // Both sites use the same address and still make two machines. Names are matched without regard
  // to case, so Calc and calc add to one total of 5.
  EXPECT_EQ(Apply("B", "10.0.0.5", {{"Calc", 2}}), RemoteCensus::Outcome::kUpdated);
  EXPECT_EQ(Apply("C", "10.0.0.5", {{"calc", 3}}), RemoteCensus::Outcome::kUpdated);
  ASSERT_EQ(census.Machines().size(), 2u);
  EXPECT_EQ(census.Total("CALC"), 5);
  ASSERT_EQ(recorder.batches.size(), 2u);
  EXPECT_EQ(recorder.batches[0], std::vector<std::string>{"Calc B/10.0.0.5 0->2 2"});
  // The census keeps the first spelling, as the LAN census does.
  EXPECT_EQ(recorder.batches[1], std::vector<std::string>{"Calc C/10.0.0.5 0->3 5"});
}

TEST_F(RemoteCensusTest, ReportsOnlyTheDifferenceWhenAMachinePublishesAgain) {
  Apply("B", "10.0.0.5", {{"Calc", 2}, {"Edit", 1}});
  recorder.batches.clear();
  // The changes follow the new message's order, and applications that vanished come last with a
  // new count of 0. Calc leaves the census, which leaves Edit and Draw: two applications and two
  // count records.
  Apply("B", "10.0.0.5", {{"Edit", 4}, {"Draw", 1}});
  ASSERT_EQ(recorder.batches.size(), 1u);
  EXPECT_EQ(recorder.batches[0], (std::vector<std::string>{"Edit B/10.0.0.5 1->4 4", "Draw B/10.0.0.5 0->1 1",
                                                           "Calc B/10.0.0.5 2->0 0"}));
  EXPECT_EQ(census.ApplicationCount(), 2u);
  EXPECT_EQ(census.CountRecords(), 2u);
  // The same counts again change nothing and report nothing.
  Apply("B", "10.0.0.5", {{"Edit", 4}, {"Draw", 1}});
  EXPECT_EQ(recorder.batches.size(), 1u);
}

TEST_F(RemoteCensusTest, AnEmptyBodyTakesTheMachineOut) {
  Apply("B", "10.0.0.5", {{"Calc", 2}});
  Apply("B", "10.0.0.6", {{"Calc", 1}});
  // An empty body removes the machine, and the change is reported as 2->0 with the other machine's
  // 1 as the remaining total.
  EXPECT_EQ(census.Apply("vendrake/B/10.0.0.5", "").outcome, RemoteCensus::Outcome::kRemoved);
  EXPECT_EQ(census.Find("B", "10.0.0.5"), nullptr);
  ASSERT_NE(census.Find("B", "10.0.0.6"), nullptr);
  EXPECT_EQ(census.Total("Calc"), 1);
  EXPECT_EQ(recorder.batches.back(), std::vector<std::string>{"Calc B/10.0.0.5 2->0 1"});
  // A machine it does not know: nothing happens.
  EXPECT_EQ(census.Apply("vendrake/B/10.0.0.9", "").outcome, RemoteCensus::Outcome::kRemoved);
  EXPECT_EQ(census.Machines().size(), 1u);
}

TEST_F(RemoteCensusTest, IgnoresItsOwnSiteWhichTheLanBrings) {
  EXPECT_EQ(Apply("A", "10.0.0.5", {{"Calc", 2}}), RemoteCensus::Outcome::kOwnSite);
  EXPECT_TRUE(census.Machines().empty());
  EXPECT_TRUE(recorder.batches.empty());
}

TEST_F(RemoteCensusTest, DropsABodyThatNamesAnotherMachineThanItsTopic) {
  // The body's site and address must both match the topic. A topic whose last level is not an
  // address is dropped as well.
  auto result = census.Apply("vendrake/B/10.0.0.5", Body("B", "10.0.0.6", {{"Calc", 1}}));
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped);
  EXPECT_NE(result.reason.find("differ from the topic"), std::string::npos);
  result = census.Apply("vendrake/B/10.0.0.5", Body("C", "10.0.0.5", {{"Calc", 1}}));
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped);
  result = census.Apply("vendrake/B/x", Body("B", "x", {{"Calc", 1}}));
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped);
  EXPECT_TRUE(census.Machines().empty());
}

TEST_F(RemoteCensusTest, ADroppedMessageTakesTheMachinesOldCountsOutAndTheNextGoodOneBringsItBack) {
  // Each case seeds two machines with a total of 3, then drops a message for 10.0.0.5. It expects
  // that machine gone, the total back to 1 and one 2->0 change. Refuse drops a topic for a reason
  // found before decoding, here an oversized body, with the same effect.
  const std::string topic = "vendrake/B/10.0.0.5";
  struct Case {
    const char* what;
    std::function<RemoteCensus::Result()> apply;
    const char* reason;
  } cases[] = {
      {"not JSON", [&] { return census.Apply(topic, "{broken"); }, "not JSON"},
      {"a count above the plausible bound",
       [&] {
         // One over the census's default plausible count. The expected reason names 1000, a bound
         // well below the 100000 that DecodeMachineCounts itself allows.
         return census.Apply(topic, Body("B", "10.0.0.5", {{"Calc", kDefaultPlausibleCount + 1}}));
       },
       "is above 1000"},
      {"another machine's body",
       [&] {
         return census.Apply(topic, Body("B", "10.0.0.6", {{"Calc", 1}}));
       },
       "differ from the topic"},
      {"a body refused by its size",
       [&] { return census.Refuse(topic, OversizedReason(200000, kMaxBodyBytes)); }, "body of 200000 bytes"},
  };
  for (const Case& c : cases) {
    // Reseeding on every pass restores the machine the previous case dropped.
    Apply("B", "10.0.0.5", {{"Calc", 2}});
    Apply("B", "10.0.0.6", {{"Calc", 1}});
    ASSERT_EQ(census.Total("Calc"), 3) << c.what;
    auto result = c.apply();
    EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped) << c.what;
    EXPECT_FALSE(result.overBound) << c.what;  // what the message is, not the census's bounds
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << c.what << ": " << result.reason;
    EXPECT_EQ(census.Find("B", "10.0.0.5"), nullptr) << c.what;
    EXPECT_EQ(census.Total("Calc"), 1) << c.what;
    EXPECT_EQ(recorder.batches.back(), std::vector<std::string>{"Calc B/10.0.0.5 2->0 1"}) << c.what;
  }
  // A topic that names no machine, or this machine's own site, touches nothing.
  Apply("B", "10.0.0.5", {{"Calc", 2}});
  EXPECT_EQ(census.Refuse("vendrake/B", "too large").outcome, RemoteCensus::Outcome::kDropped);
  EXPECT_EQ(census.Refuse("vendrake/A/10.0.0.5", "too large").outcome, RemoteCensus::Outcome::kOwnSite);
  EXPECT_EQ(census.Total("Calc"), 3);
}

TEST(RemoteCensusLimits, AFullCensusMakesRoomFromTheHeaviestSiteLeastRecentlyHeardFirst) {
  // The checks below fit limits of four machines, four applications and five count records.
  RemoteCensus census("A", RemoteLimits{4, 4, 5});
  auto apply = [&](const std::string& site, const std::string& address, const std::vector<AppCount>& counts) {
    return census.Apply(TopicFor(site, address), Body(site, address, counts));
  };
  auto keys = [&] {
    std::vector<std::string> all;
    for (const RemoteMachine& m : census.Machines()) all.push_back(MachineKey(m.site, m.address));
    std::sort(all.begin(), all.end());
    return all;
  };
  // A real machine of site B, then made-up ones of site F that fill every place.
  EXPECT_EQ(apply("B", "10.0.0.1", {{"Calc", 1}}).outcome, RemoteCensus::Outcome::kUpdated);
  for (int i = 1; i <= 3; ++i) apply("F", "10.9.0." + std::to_string(i), {{"Fake", 1}});
  // More of F push out F's own, the least recently heard first.
  apply("F", "10.9.0.1", {{"Fake", 1}});
  auto result = apply("F", "10.9.0.4", {{"Fake", 1}});
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kUpdated);
  EXPECT_EQ(result.evicted, std::vector<std::string>{"F/10.9.0.2"});
  // A real machine of another site gets in over F.
  result = apply("C", "10.0.0.1", {{"Calc", 1}});
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kUpdated);
  EXPECT_EQ(result.evicted, std::vector<std::string>{"F/10.9.0.3"});
  EXPECT_EQ(keys(), (std::vector<std::string>{"B/10.0.0.1", "C/10.0.0.1", "F/10.9.0.1", "F/10.9.0.4"}));
  EXPECT_EQ(census.Total("Calc"), 2);
  EXPECT_EQ(census.Total("Fake"), 2);
  // Applications and counts: B's next message with new applications makes room from F, whose
  // records are the most; B's own machine stays.
  result = apply("B", "10.0.0.1", {{"Calc", 1}, {"Draw", 1}, {"Edit", 1}});
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kUpdated);
  EXPECT_EQ(result.evicted, std::vector<std::string>{"F/10.9.0.1"});
  EXPECT_EQ(census.ApplicationCount(), 4u);
  EXPECT_LE(census.CountRecords(), 5u);
  EXPECT_EQ(census.Total("Edit"), 1);
  // A message that no room could hold is dropped, and takes its machine's old record with it.
  result = apply("B", "10.0.0.1", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}, {"e", 1}, {"f", 1}});
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped);
  EXPECT_TRUE(result.overBound);
  EXPECT_EQ(census.Find("B", "10.0.0.1"), nullptr);
  // Only C's single Calc is left once B's old record goes.
  EXPECT_EQ(census.Total("Calc"), 1);
}

TEST_F(RemoteCensusTest, MachinesNotHeardFromSinceACutoffAgeOut) {
  const Clock::time_point start{std::chrono::seconds(1000)};
  census.Apply(TopicFor("B", "10.0.0.5"), Body("B", "10.0.0.5", {{"Calc", 2}}), start);
  census.Apply(TopicFor("B", "10.0.0.6"), Body("B", "10.0.0.6", {{"Calc", 1}}),
               start + std::chrono::seconds(60));
  EXPECT_EQ(census.DropNotHeardSince(start), 0u);
  EXPECT_EQ(census.DropNotHeardSince(start + std::chrono::seconds(30)), 1u);
  EXPECT_EQ(census.Find("B", "10.0.0.5"), nullptr);
  EXPECT_EQ(census.Total("Calc"), 1);
  EXPECT_EQ(recorder.batches.back(), std::vector<std::string>{"Calc B/10.0.0.5 2->0 1"});
}

TEST_F(RemoteCensusTest, StaleMachinesStillCountUntilDroppedAndAFreshMessageRevivesOne) {
  Apply("B", "10.0.0.5", {{"Calc", 2}});
  Apply("B", "10.0.0.6", {{"Calc", 1}});
  census.MarkAllStale();
  EXPECT_EQ(census.StaleCount(), 2u);
  EXPECT_EQ(census.Total("Calc"), 3);
  Apply("B", "10.0.0.6", {{"Calc", 1}});
  EXPECT_EQ(census.StaleCount(), 1u);
  EXPECT_EQ(census.DropStale(), 1u);
  EXPECT_EQ(census.Find("B", "10.0.0.5"), nullptr);
  EXPECT_EQ(census.Total("Calc"), 1);
  EXPECT_EQ(recorder.batches.back(), std::vector<std::string>{"Calc B/10.0.0.5 2->0 1"});
  // Clear empties the machines, the totals and the application count together.
  census.Clear();
  EXPECT_TRUE(census.Machines().empty());
  EXPECT_EQ(census.Total("Calc"), 0);
  EXPECT_EQ(census.ApplicationCount(), 0u);
}

TEST_F(RemoteCensusTest, KeepsItsIndexRightWhenMachinesInTheMiddleGo) {
  // Removing the second and fourth of five machines, then updating the fifth, checks that Find and
  // Total still reach the right records: 1 + 3 + 10 = 14.
  for (int i = 1; i <= 5; ++i) Apply("B", "10.0.0." + std::to_string(i), {{"Calc", i}});
  census.Apply("vendrake/B/10.0.0.2", "");
  census.Apply("vendrake/B/10.0.0.4", "");
  Apply("B", "10.0.0.5", {{"Calc", 10}});
  ASSERT_NE(census.Find("B", "10.0.0.5"), nullptr);
  EXPECT_EQ(census.Find("B", "10.0.0.5")->counts[0].count, 10);
  EXPECT_EQ(census.Total("Calc"), 1 + 3 + 10);
}

}  // namespace
}  // namespace vendrake::sites
