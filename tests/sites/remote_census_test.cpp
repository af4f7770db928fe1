#include "sites/remote_census.h"

#include <gtest/gtest.h>

namespace vendrake::sites {
namespace {

std::string Body(const std::string& site, const std::string& address, const std::vector<AppCount>& counts) {
  return EncodeMachineCounts({site, address, 1, counts});
}

// Every reported change as "application machine old->new total", one batch per call.
class Recorder : public CensusObserver {
 public:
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
  RemoteCensusTest() { census.AddObserver(&recorder); }
  RemoteCensus::Outcome Apply(const std::string& site, const std::string& address,
                              const std::vector<AppCount>& counts) {
    return census.Apply(TopicFor(site, address), Body(site, address, counts)).outcome;
  }
  RemoteCensus census{"A"};
  Recorder recorder;
};

TEST_F(RemoteCensusTest, KeysMachinesBySiteAndAddressSoSitesMayReuseAddresses) {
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
  auto result = census.Apply("vendrake/B/10.0.0.5", Body("B", "10.0.0.6", {{"Calc", 1}}));
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped);
  EXPECT_NE(result.reason.find("differ from the topic"), std::string::npos);
  result = census.Apply("vendrake/B/10.0.0.5", Body("C", "10.0.0.5", {{"Calc", 1}}));
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped);
  result = census.Apply("vendrake/B/x", Body("B", "x", {{"Calc", 1}}));
  EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped);
  EXPECT_TRUE(census.Machines().empty());
}

TEST_F(RemoteCensusTest, ABadMessageLeavesTheMachineAsItWas) {
  Apply("B", "10.0.0.5", {{"Calc", 2}});
  EXPECT_EQ(census.Apply("vendrake/B/10.0.0.5", "{broken").outcome, RemoteCensus::Outcome::kDropped);
  EXPECT_EQ(census.Total("Calc"), 2);
}

TEST(RemoteCensusLimits, RefuseMachinesApplicationsAndCountsBeyondThemAndKeepTheRest) {
  RemoteCensus census("A", RemoteLimits{3, 3, 4});
  auto apply = [&](const std::string& address, const std::vector<AppCount>& counts) {
    return census.Apply(TopicFor("B", address), Body("B", address, counts));
  };
  EXPECT_EQ(apply("10.0.0.1", {{"a", 1}, {"b", 1}}).outcome, RemoteCensus::Outcome::kUpdated);
  EXPECT_EQ(apply("10.0.0.2", {{"a", 1}}).outcome, RemoteCensus::Outcome::kUpdated);
  EXPECT_EQ(apply("10.0.0.3", {}).outcome, RemoteCensus::Outcome::kUpdated);
  struct Case {
    const char* address;
    std::vector<AppCount> counts;
    const char* reason;
  } refused[] = {
      {"10.0.0.4", {{"a", 1}}, "more than 3 remote machines"},
      {"10.0.0.2", {{"c", 1}, {"d", 1}}, "more than 3 remote applications"},
      {"10.0.0.3", {{"a", 1}, {"b", 1}}, "more than 4 remote counts"},
  };
  for (const Case& c : refused) {
    auto result = apply(c.address, c.counts);
    EXPECT_EQ(result.outcome, RemoteCensus::Outcome::kDropped) << c.reason;
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
  }
  EXPECT_EQ(census.CountRecords(), 3u);
  EXPECT_EQ(census.Total("a"), 2);
  // A machine that shrinks makes room, and one that goes frees its place.
  EXPECT_EQ(apply("10.0.0.1", {{"a", 1}}).outcome, RemoteCensus::Outcome::kUpdated);
  EXPECT_EQ(apply("10.0.0.3", {{"a", 1}, {"b", 1}}).outcome, RemoteCensus::Outcome::kUpdated);
  census.Apply("vendrake/B/10.0.0.2", "");
  EXPECT_EQ(apply("10.0.0.4", {{"c", 1}}).outcome, RemoteCensus::Outcome::kUpdated);
  EXPECT_EQ(census.Machines().size(), 3u);
  EXPECT_EQ(census.ApplicationCount(), 3u);
  EXPECT_EQ(census.CountRecords(), 4u);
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
  census.Clear();
  EXPECT_TRUE(census.Machines().empty());
  EXPECT_EQ(census.Total("Calc"), 0);
  EXPECT_EQ(census.ApplicationCount(), 0u);
}

TEST_F(RemoteCensusTest, KeepsItsIndexRightWhenMachinesInTheMiddleGo) {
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
