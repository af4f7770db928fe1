// Other sites' machines in the census: kept beside the LAN's records under keys "site/address",
// counted in the net count, and left alone by everything the LAN's request cycle does (resets,
// rounds that take the census's place, own records filed anew) and by the LAN's bounds.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "census/protocol.h"
#include "census_text.h"
#include "local_count_table.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";
constexpr const char* kRemoteB = "B/10.0.0.7";  // the same address, at another site
constexpr const char* kRemoteC = "C/10.9.0.1";

std::string ChangeText(const CountChange& c) {
  return c.application + " " + c.machine + " " + std::to_string(c.oldCount) + "->" + std::to_string(c.newCount) +
         " net " + std::to_string(c.netCount);
}

std::vector<std::string> ChangeTexts(const std::vector<CountChange>& changes) {
  std::vector<std::string> out;
  for (const CountChange& c : changes) out.push_back(ChangeText(c));
  return out;
}

int ErrorOf(const std::function<void()>& step) {
  try {
    step();
  } catch (const ServiceError& e) {
    return e.number;
  }
  return 0;
}

// A census as the network manager holds it: this machine runs Calc twice, the peer once; site B's
// machine with the peer's address runs Calc three times, site C's runs Paint once.
class RemotePartTest : public testing::Test {
 protected:
  void SetUp() override {
    local.Set("Calc", 2);
    FileOwnCount(census, kSelf, "Calc", 2);
    ApplyRecords(census, kPeer, "Calc|0|1");
    census.SetRemoteCount("Calc", kRemoteB, 3, &changes);
    census.SetRemoteCount("Paint", kRemoteC, 1, &changes);
  }

  LocalCountTable local;
  RunningApps census;
  std::vector<CountChange> changes;
};

TEST_F(RemotePartTest, TheNetCountIsTheLanPartAndTheRemotePartTogether) {
  EXPECT_EQ(CensusText(census), "Calc=6[10.0.0.5=2,10.0.0.7=1,B/10.0.0.7=3] Paint=1[C/10.9.0.1=1]");
  const RunningApp& calc = *census.Item("Calc");
  EXPECT_EQ(calc.LanCount(), 3);
  EXPECT_EQ(calc.RemoteCount(), 3);
  EXPECT_EQ(ChangeTexts(changes),
            (std::vector<std::string>{"Calc B/10.0.0.7 0->3 net 6", "Paint C/10.9.0.1 0->1 net 1"}));
  EXPECT_EQ(census.MachineRecordCount(), 2);
  EXPECT_EQ(census.RemoteMachineRecordCount(), 2);
}

TEST_F(RemotePartTest, RemoteCountsChangeAndLeaveWithTheirChangesReported) {
  changes.clear();
  census.SetRemoteCount("CALC", kRemoteB, 1, &changes);  // letter case ignored, first spelling kept
  census.SetRemoteCount("Calc", kRemoteB, 1, &changes);  // no change, nothing reported
  census.SetRemoteCount("Paint", kRemoteC, 0, &changes);
  census.SetRemoteCount("Mail", kRemoteC, 0, &changes);  // never ran there: nothing
  EXPECT_EQ(CensusText(census), "Calc=4[10.0.0.5=2,10.0.0.7=1,B/10.0.0.7=1]");
  EXPECT_EQ(ChangeTexts(changes),
            (std::vector<std::string>{"Calc B/10.0.0.7 3->1 net 4", "Paint C/10.9.0.1 1->0 net 0"}));
  EXPECT_EQ(census.RemoteMachineRecordCount(), 1);
}

TEST_F(RemotePartTest, AResetClearsTheLanPartAndKeepsTheRemotePart) {
  ApplyRecords(census, kPeer, "Edit|0|4");
  census.Reset();
  EXPECT_EQ(CensusText(census), "Calc=3[B/10.0.0.7=3] Paint=1[C/10.9.0.1=1]");
  EXPECT_EQ(census.Item("Calc")->LanCount(), 0);
  EXPECT_EQ(census.MachineRecordCount(), 0);
  EXPECT_EQ(census.RemoteMachineRecordCount(), 2);
}

TEST_F(RemotePartTest, ARoundThatTakesTheCensussPlaceKeepsTheRemotePart) {
  // A round is built anew from this machine's counts and the LAN's answers; the peer did not
  // answer, Edit is new on the LAN.
  RunningApps round;
  RefileOwnRecords(round, kSelf, &local);
  ApplyRecords(round, kPeer, "Edit|0|4");
  round.TakeRemotePartOf(census);
  census = std::move(round);
  EXPECT_EQ(CensusText(census), "Calc=5[10.0.0.5=2,B/10.0.0.7=3] Edit=4[10.0.0.7=4] Paint=1[C/10.9.0.1=1]");
  EXPECT_EQ(census.MachineRecordCount(), 2);
  EXPECT_EQ(census.RemoteMachineRecordCount(), 2);
}

TEST_F(RemotePartTest, OwnRecordsFiledAnewKeepTheRemoteRecordsInTheirPlaces) {
  ApplyRecords(census, kPeer, "Edit|0|4");
  local.Set("Mail", 1);
  RefileOwnRecords(census, kSelf, &local);
  EXPECT_EQ(CensusText(census), "Calc=5[10.0.0.5=2,B/10.0.0.7=3] Paint=1[C/10.9.0.1=1] Mail=1[10.0.0.5=1]");
  RefileOwnRecords(census, "", nullptr);
  EXPECT_EQ(CensusText(census), "Calc=3[B/10.0.0.7=3] Paint=1[C/10.9.0.1=1]");
}

TEST_F(RemotePartTest, AnApplicationLeavesOnlyWhenNeitherPartCountsIt) {
  // The LAN's last machines go: Calc still runs at site B.
  ApplyRecords(census, kPeer, "Calc|0|0");
  FileOwnCount(census, kSelf, "Calc", 0);
  EXPECT_EQ(CensusText(census), "Calc=3[B/10.0.0.7=3] Paint=1[C/10.9.0.1=1]");
  // A LAN machine starts Paint and site C's goes: Paint stays for the LAN's count.
  ApplyRecords(census, kPeer, "Paint|0|2");
  census.SetRemoteCount("Paint", kRemoteC, 0);
  EXPECT_EQ(CensusText(census), "Calc=3[B/10.0.0.7=3] Paint=2[10.0.0.7=2]");
  census.SetRemoteCount("Calc", kRemoteB, 0);
  EXPECT_EQ(CensusText(census), "Paint=2[10.0.0.7=2]");
}

TEST_F(RemotePartTest, ASummarySetsTheLanPartAndTheRemotePartCountsBesideIt) {
  ApplyRecords(census, "", "Calc|0|10#Paint|0|2");
  EXPECT_EQ(census.Item("Calc")->LanCount(), 10);
  EXPECT_EQ(census.Item("Calc")->NetCount(), 13);
  EXPECT_EQ(census.Item("Paint")->NetCount(), 3);
}

TEST_F(RemotePartTest, ThisMachinesFloorIsOnTheLanPart) {
  // A summary below what runs here is raised to it, whatever other sites add.
  ApplyContext context;
  context.localIp = kSelf;
  context.local = &local;
  ApplyOutcome outcome;
  ApplyRecords(census, context, "Calc|0|1", outcome);
  EXPECT_EQ(census.Item("Calc")->LanCount(), 2);
  EXPECT_EQ(census.Item("Calc")->NetCount(), 5);
}

TEST_F(RemotePartTest, AnswersCarryOnlyWhatTheLanKnows) {
  AnswerTexts res = BuildAnswers(census, kSelf, &local, AnswerKind::kAppRes);
  AnswerTexts summary = BuildAnswers(census, kSelf, &local, AnswerKind::kAppResSummary);
  EXPECT_EQ(res.texts, std::vector<std::string>{"APP_RES#Calc|0|2"});
  EXPECT_EQ(summary.texts, std::vector<std::string>{"APP_RES_SUMMARY#Calc|0|3"});
}

TEST_F(RemotePartTest, OtherSitesTakeNoRoomFromTheLansBounds) {
  CensusBounds bounds;
  bounds.machinesPerApplication = 3;
  bounds.machineRecords = 3;
  ApplyContext context;
  context.sender = "10.0.0.8";
  context.bounds = &bounds;
  ApplyOutcome outcome;
  census.SetRemoteCount("Calc", "C/10.9.0.2", 1);
  ApplyRecords(census, context, "Calc|0|1", outcome);
  EXPECT_EQ(outcome.overBound, 0);
  EXPECT_EQ(census.Item("Calc")->Machines().LanRecords(), 3);
  EXPECT_EQ(census.Item("Calc")->Machines().RemoteRecords(), 2);
  // The LAN's bound is reached now, however many remote records there are.
  context.sender = "10.0.0.9";
  ApplyRecords(census, context, "Calc|0|1", outcome);
  EXPECT_EQ(outcome.overBound, 1);
}

TEST_F(RemotePartTest, RemovingRecordsKeepsTheTalliesOfBothParts) {
  RunningApp& calc = *census.Item("Calc");
  calc.Machines().Remove(3);  // by position: site B's record
  EXPECT_EQ(census.RemoteMachineRecordCount(), 1);
  EXPECT_EQ(census.MachineRecordCount(), 2);
  census.Remove("Paint");
  census.Remove("Calc");
  EXPECT_EQ(census.RemoteMachineRecordCount(), 0);
  EXPECT_EQ(census.MachineRecordCount(), 0);
}

TEST_F(RemotePartTest, ARefusedRemoteCountChangesNothing) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  const std::string before = CensusText(census);
  changes.clear();
  EXPECT_EQ(ErrorOf([&] { census.SetRemoteCount("Calc", kRemoteB, -1, &changes); }), 5);
  EXPECT_EQ(ErrorOf([&] { census.SetRemoteCount("Zed", kRemoteB, -1, &changes); }), 5);
  EXPECT_EQ(ErrorOf([&] { census.SetRemoteCount("Calc", kRemoteC, kMax, &changes); }), 6);
  EXPECT_EQ(CensusText(census), before);
  EXPECT_TRUE(changes.empty());
}

TEST(RemotePart, TheNetCountStopsAtTheLargestCount) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  RunningApp app;
  app.SetValue("", kMax);
  app.SetRemoteValue("B/10.0.0.1", 5);
  EXPECT_EQ(app.NetCount(), kMax);
  EXPECT_EQ(app.RemoteCount(), 5);
}

TEST(RemotePart, MachineKeysSplitIntoSiteAndAddress) {
  EXPECT_EQ(RemoteMachineKey("B", "10.0.0.7"), "B/10.0.0.7");
  EXPECT_TRUE(IsRemoteMachineKey("B/10.0.0.7"));
  EXPECT_FALSE(IsRemoteMachineKey("10.0.0.7"));
  MachineKeyParts remote = SplitMachineKey("B/10.0.0.7");
  EXPECT_EQ(remote.site, "B");
  EXPECT_EQ(remote.address, "10.0.0.7");
  MachineKeyParts lan = SplitMachineKey("10.0.0.7");
  EXPECT_EQ(lan.site, "");
  EXPECT_EQ(lan.address, "10.0.0.7");
}

}  // namespace
}  // namespace vendrake
