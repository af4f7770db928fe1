// What the broker tells of other sites, merged into the service's census: the census's changes carry
// net counts with the LAN part, and the LAN's request cycle leaves the other sites in the census.
#include "sites/census_merge.h"

#include <gtest/gtest.h>

#include "census/protocol.h"

namespace vendrake::sites {
namespace {

std::string CensusLine(const RunningApps& census) {
  std::string out;
  for (const RunningApp& app : census) {
    out += (out.empty() ? "" : " ") + app.name + "=" + std::to_string(app.NetCount()) + "[";
    bool first = true;
    for (const Machine& m : app.Machines()) {
      out += (first ? "" : ",") + m.ipAddress + "=" + std::to_string(m.appCount);
      first = false;
    }
    out += "]";
  }
  return out;
}

class CensusMergeTest : public ::testing::Test {
 protected:
  // The constructor body runs only after every member is built, so both merge and remote exist
  // here; from now on every Apply on remote reaches merge.
  CensusMergeTest() { remote.AddObserver(&merge); }
  void Publish(const std::string& site, const std::string& address, const std::vector<AppCount>& counts) {
    // The record's third field is fixed at 1 and the topic comes from TopicFor, so the test feeds
    // merge exactly what a broker delivery would carry.
    remote.Apply(TopicFor(site, address), EncodeMachineCounts({site, address, 1, counts}));
  }
  // An empty body on a machine's topic stands for the machine leaving; the first test expects each
  // of its counts to fall to 0.
  void Gone(const std::string& site, const std::string& address) { remote.Apply(TopicFor(site, address), ""); }

  // Held in a unique_ptr so a test can reset it: merge reads it through the first callback on
  // every use, so a null pointer means no census is present.
  std::unique_ptr<RunningApps> census = std::make_unique<RunningApps>();
  std::vector<std::string> told;
  std::vector<std::string> errors;
  // Each told entry reads "application machine old->new net total", so a test can compare the
  // whole stream of changes in one vector.
  CensusMerge merge{[this] { return census.get(); },
                    [this](std::span<const CountChange> changes) {
                      for (const CountChange& c : changes)
                        told.push_back(c.application + " " + c.machine + " " + std::to_string(c.oldCount) + "->" +
                                       std::to_string(c.newCount) + " net " + std::to_string(c.netCount));
                    },
                    [this](const std::string& text) { errors.push_back(text); }};
  RemoteCensus remote{"A"};
};

// Traced: the LAN holds Calc 2; B's CALC 3 is filed under Calc, net 2+3=5. Site A's own record is
// ignored, since its counts come over the LAN. B's later Calc 1 gives 3->1, net 3, and Edit falls
// 1->0 because it is missing. Gone takes Calc 1->0, net 2.
TEST_F(CensusMergeTest, RemoteMachinesJoinTheLanCensusAndTheirChangesCarryTheWholeTotal) {
  ApplyRecords(*census, "10.1.0.2", "Calc|0|2");
  Publish("B", "10.1.0.2", {{"CALC", 3}, {"Edit", 1}});
  Publish("A", "10.1.0.3", {{"Calc", 9}});  // this site: the LAN brings it
  Publish("B", "10.1.0.2", {{"Calc", 1}});
  Gone("B", "10.1.0.2");
  EXPECT_EQ(told, (std::vector<std::string>{"Calc B/10.1.0.2 0->3 net 5", "Edit B/10.1.0.2 0->1 net 1",
                                            "Calc B/10.1.0.2 3->1 net 3", "Edit B/10.1.0.2 1->0 net 0",
                                            "Calc B/10.1.0.2 1->0 net 2"}));
  EXPECT_EQ(CensusLine(*census), "Calc=2[10.1.0.2=2]");
}

TEST_F(CensusMergeTest, TheLansRequestCycleLeavesTheOtherSitesInTheCensus) {
  Publish("B", "10.1.0.2", {{"Calc", 3}});
  ApplyRecords(*census, "10.1.0.7", "Calc|0|1#Mail|0|1");
  RunningApps round;
  ApplyRecords(round, "10.1.0.8", "Mail|0|2");
  // The new round takes over every remote machine of the old census before replacing it, so a LAN
  // round never drops the other sites.
  round.TakeRemotePartOf(*census);
  *census = std::move(round);
  EXPECT_EQ(CensusLine(*census), "Mail=2[10.1.0.8=2] Calc=3[B/10.1.0.2=3]");
  // Reset clears the LAN part only; B's remote record stays.
  census->Reset();
  EXPECT_EQ(CensusLine(*census), "Calc=3[B/10.1.0.2=3]");
  // The broker's later word about the machine still meets its record.
  Publish("B", "10.1.0.2", {{"Calc", 1}});
  EXPECT_EQ(CensusLine(*census), "Calc=1[B/10.1.0.2=1]");
}

// While no census exists, merge tells nothing; FileAll then files every remote record at once,
// giving three changes: B's Calc, C's Calc and C's Edit.
TEST_F(CensusMergeTest, WithoutACensusNothingIsFiledAndANewCensusTakesTheWholeRemotePart) {
  census.reset();
  Publish("B", "10.1.0.2", {{"Calc", 3}});
  Publish("C", "10.1.0.2", {{"Calc", 1}, {"Edit", 2}});
  EXPECT_TRUE(told.empty());
  census = std::make_unique<RunningApps>();
  merge.FileAll(remote);
  EXPECT_EQ(CensusLine(*census), "Calc=4[B/10.1.0.2=3,C/10.1.0.2=1] Edit=2[C/10.1.0.2=2]");
  EXPECT_EQ(told.size(), 3u);
  EXPECT_TRUE(errors.empty());
}

TEST_F(CensusMergeTest, ACountTheCensusRefusesIsLeftOutWithALine) {
  // Adding B's Calc 3 to a total already at INT32_MAX would overflow, so that one count is refused
  // with an MQTT-DROP line while Edit from the same record is still filed.
  ApplyRecords(*census, "", "Calc|0|2147483647");  // a LAN total at the top of the range
  census->Item("Calc")->SetRemoteValue("C/10.0.0.1", 2147483647);
  Publish("B", "10.1.0.2", {{"Calc", 3}, {"Edit", 1}});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("MQTT-DROP: 'B/10.1.0.2'=> Calc"), std::string::npos) << errors[0];
  EXPECT_EQ(told, std::vector<std::string>{"Edit B/10.1.0.2 0->1 net 1"});
}

}  // namespace
}  // namespace vendrake::sites
