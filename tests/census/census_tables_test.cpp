/*
 * Tests RunningApp's SetValue and the Machines and RunningApps collections through their public
 * calls alone. The parameterized cases run a series of address and count steps on one RunningApp
 * and check the net count and the machine list after each step. Further tests check that an
 * overflowing total or difference raises error 6 and leaves the state as it was. They also cover
 * lookups by address and by one-based position, case-folded application names, Reset leaving held
 * records usable, and MachineRecordCount following machine records through every change, removal,
 * reset and move.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "census/running_apps.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

// The int32_t bounds for the overflow tests: any total or difference beyond them must be refused,
// not wrapped.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// The machines of a record as "address=count" in enumeration order.
std::vector<std::string> MachineList(const RunningApp& app) {
  std::vector<std::string> out;
  for (const Machine& m : app.Machines()) out.push_back(m.ipAddress + "=" + std::to_string(m.appCount));
  return out;
}

// Yields the number of the ServiceError that SetValue throws, or 0 when the call returns; any
// other exception type reaches the test unchanged.
int ErrorNumberOf(RunningApp& app, const char* ip, int32_t count) {
  try {
    app.SetValue(ip, count);
  } catch (const ServiceError& e) {
    return e.number;
  }
  return 0;
}

// One SetValue call and the state expected right after it, so a case checks every intermediate
// state and not just the final one.
struct SetValueStep {
  const char* ip;
  int32_t count;
  int32_t netCount;                   // afterwards
  std::vector<std::string> machines;  // afterwards, in enumeration order
};

struct SetValueCase {
  const char* name;
  std::vector<SetValueStep> steps;
};

// gtest prints a failing case by its name through this overload instead of dumping the struct's
// bytes.
void PrintTo(const SetValueCase& c, std::ostream* os) { *os << c.name; }

class SetValueTest : public testing::TestWithParam<SetValueCase> {};

TEST_P(SetValueTest, KeepsMachinesAndNetCountAsEachStepSays) {
  RunningApp app;
  // Counts steps from 0, so a failure message names the step after which the state first differed.
  int n = 0;
  for (const SetValueStep& step : GetParam().steps) {
    app.SetValue(step.ip, step.count);
    EXPECT_EQ(app.NetCount(), step.netCount) << "after step " << n;
    EXPECT_EQ(MachineList(app), step.machines) << "after step " << n;
    ++n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Census, SetValueTest,
    testing::Values(
        SetValueCase{"CountsAddUpOverMachinesAndAChangeReplacesTheOldCount",
                     {{"10.0.0.5", 3, 3, {"10.0.0.5=3"}},
                      {"10.0.0.7", 2, 5, {"10.0.0.5=3", "10.0.0.7=2"}},
                      {"10.0.0.5", 1, 3, {"10.0.0.5=1", "10.0.0.7=2"}}}},
        SetValueCase{"ACountOfZeroRemovesTheMachineAndAnUnknownOneChangesNothing",
                     {{"10.0.0.5", 3, 3, {"10.0.0.5=3"}},
                      {"10.0.0.7", 2, 5, {"10.0.0.5=3", "10.0.0.7=2"}},
                      {"10.0.0.5", 1, 3, {"10.0.0.5=1", "10.0.0.7=2"}},
                      {"10.0.0.5", 0, 2, {"10.0.0.7=2"}},
                      {"10.0.0.9", 0, 2, {"10.0.0.7=2"}}}},
        SetValueCase{
            "AnEmptyAddressSetsTheNetCountAndTouchesNoMachine",
            {{"10.0.0.5", 3, 3, {"10.0.0.5=3"}}, {"", 7, 7, {"10.0.0.5=3"}}, {"", -4, -4, {"10.0.0.5=3"}}}},
        SetValueCase{
            "TheNetCountNeverFallsBelowZeroWhenAMachineIsNamed",
            {{"10.0.0.5", 3, 3, {"10.0.0.5=3"}}, {"", 1, 1, {"10.0.0.5=3"}}, {"10.0.0.5", 0, 0, {}}}},
        SetValueCase{"AMachineThatComesBackIsEnumeratedAfterThoseThatStayed",
                     {{"10.0.0.5", 1, 1, {"10.0.0.5=1"}},
                      {"10.0.0.7", 1, 2, {"10.0.0.5=1", "10.0.0.7=1"}},
                      {"10.0.0.5", 0, 1, {"10.0.0.7=1"}},
                      {"10.0.0.5", 4, 5, {"10.0.0.7=1", "10.0.0.5=4"}}}},
        SetValueCase{
            "ANegativeCountFromAMachineIsKeptButTheTotalStopsAtZero",
            {{"10.0.0.5", -3, 0, {"10.0.0.5=-3"}}, {"10.0.0.7", 2, 2, {"10.0.0.5=-3", "10.0.0.7=2"}}}}),
    [](const testing::TestParamInfo<SetValueCase>& info) { return info.param.name; });

// kMax+1 does not fit in int32_t, so SetValue throws 6, and the total and the machine list stay as
// before the call.
TEST(SetValueOverflow, AnOverflowingTotalFailsWithErrorSixAndKeepsTheCounts) {
  RunningApp app;
  app.SetValue("10.0.0.5", kMax);
  EXPECT_EQ(ErrorNumberOf(app, "10.0.0.7", 1), 6);
  EXPECT_EQ(app.NetCount(), kMax);
  // The machine gets no record: a line with count 0 would stand for it until the next round.
  EXPECT_EQ(MachineList(app), (std::vector<std::string>{"10.0.0.5=" + std::to_string(kMax)}));
}

// Going from 5 to kMin is a change of kMin-5, which does not fit in int32_t, so the call fails
// before either count changes.
TEST(SetValueOverflow, AnOverflowingDifferenceFailsWithErrorSixAndKeepsTheCounts) {
  RunningApp app;
  app.SetValue("10.0.0.5", 5);
  EXPECT_EQ(ErrorNumberOf(app, "10.0.0.5", kMin), 6);
  EXPECT_EQ(app.NetCount(), 5);
  EXPECT_EQ(MachineList(app), (std::vector<std::string>{"10.0.0.5=5"}));
}

// A count of 0 takes the machine out before the total is updated, so when that update overflows
// the error still comes but the removal stands: no machine is left while the total stays kMax.
TEST(SetValueOverflow, AMachineRemovedBeforeTheOverflowStaysRemoved) {
  RunningApp app;
  app.SetValue("10.0.0.5", kMin + 1);  // total stays 0
  app.SetValue("", kMax);
  // 0 - (kMin + 1) = kMax, and kMax + kMax overflows.
  EXPECT_EQ(ErrorNumberOf(app, "10.0.0.5", 0), 6);
  EXPECT_EQ(app.NetCount(), kMax);
  EXPECT_EQ(app.Machines().Count(), 0);
}

// Each step here stays in range: kMax then 1 gives kMax+(1-kMax)=1, and the summary's kMin plus
// the new machine's kMax gives -1, which is floored at 0, while the machine itself keeps kMax.
TEST(SetValueOverflow, TheExtremeCountsWhoseArithmeticFitsAreTaken) {
  RunningApp app;
  app.SetValue("10.0.0.5", kMax);
  app.SetValue("10.0.0.5", 1);
  EXPECT_EQ(app.NetCount(), 1);
  app.SetValue("", kMin);
  app.SetValue("10.0.0.7", kMax);  // kMin + kMax is -1, held at 0
  EXPECT_EQ(app.NetCount(), 0);
  EXPECT_EQ(app.Machines().Item("10.0.0.7")->appCount, kMax);
}

// Positions are one-based in insertion order: Item(1) is the first machine added, and both 0 and
// Count()+1 give nullptr. Removing an absent address or position changes nothing. After Remove(1),
// the remaining machine moves up to position 1.
TEST(Machines, AreFoundByAddressOrByPositionAndAbsentOnesAreNone) {
  RunningApp app;
  app.SetValue("10.0.0.5", 3);
  app.SetValue("10.0.0.7", 2);
  Machines& machines = app.Machines();
  EXPECT_EQ(machines.Count(), 2);
  ASSERT_NE(machines.Item("10.0.0.7"), nullptr);
  EXPECT_EQ(machines.Item("10.0.0.7")->appCount, 2);
  ASSERT_NE(machines.Item(1), nullptr);
  EXPECT_EQ(machines.Item(1)->ipAddress, "10.0.0.5");
  EXPECT_EQ(machines.Item(0), nullptr);
  EXPECT_EQ(machines.Item(3), nullptr);
  EXPECT_EQ(machines.Item("10.0.0.9"), nullptr);
  machines.Remove("10.0.0.9");
  machines.Remove(7);
  EXPECT_EQ(machines.Count(), 2);
  machines.Remove(1);
  EXPECT_EQ(machines.Item(1)->ipAddress, "10.0.0.7");
}

// Add hands back the existing shared record for a known address, so the 4 written through first is
// still in it; a new address starts with count 0.
TEST(Machines, AddFindsTheExistingRecordInsteadOfAppendingAnother) {
  Machines machines;
  Machines::Ptr first = machines.Add("10.0.0.5");
  first->appCount = 4;
  EXPECT_EQ(machines.Add("10.0.0.5"), first);
  EXPECT_EQ(machines.Count(), 1);
  EXPECT_EQ(machines.Add("10.0.0.6")->appCount, 0);
}

// A repeated Add of a known name keeps the existing record, with its machines and net count,
// instead of replacing it.
TEST(RunningApps, AddOfAKnownNameKeepsItsMachinesAndNetCount) {
  RunningApps apps;
  apps.Add("Calc");
  apps.Item("Calc")->SetValue("10.0.0.5", 3);
  apps.Add("Calc");
  EXPECT_EQ(apps.Count(), 1);
  EXPECT_EQ(apps.Item("Calc")->NetCount(), 3);
  EXPECT_EQ(apps.Item("Calc")->Machines().Count(), 1);
}

// Names fold letter case: "CALC" reaches the record first added as "Calc", the first spelling is
// kept, and both SetValue calls go to one total, 2+1=3.
TEST(RunningApps, NamesDifferingOnlyInLetterCaseShareTheFirstSpelling) {
  RunningApps apps;
  apps.Add("Calc");
  apps.Item("Calc")->SetValue("10.0.0.5", 2);
  apps.Add("CALC");
  apps.Item("CALC")->SetValue("10.0.0.7", 1);
  EXPECT_EQ(apps.Count(), 1);
  EXPECT_EQ(apps.Item("cAlC")->name, "Calc");
  EXPECT_EQ(apps.Item("calc")->NetCount(), 3);
}

// Reset takes every record out of the census, so no name or position finds one, but a Ptr taken
// before still reaches its record with its name and counts.
TEST(RunningApps, ResetEmptiesTheCensusButHeldRecordsStayValid) {
  RunningApps apps;
  apps.Add("Calc");
  apps.Add("Edit");
  RunningApps::Ptr held = apps.Item("Calc");
  held->SetValue("10.0.0.5", 2);
  apps.Reset();
  EXPECT_EQ(apps.Count(), 0);
  EXPECT_EQ(apps.Item("Calc"), nullptr);
  EXPECT_EQ(apps.Item(1), nullptr);
  EXPECT_EQ(held->NetCount(), 2);
  EXPECT_EQ(held->name, "Calc");
}

// Positions renumber after each removal: once Edit is gone, 3 is Mail in Calc, Paint, Mail. An
// absent name or position 9 removes nothing, which leaves Paint at position 2.
TEST(RunningApps, EnumerateInInsertionOrderAndRemoveByNameOrPosition) {
  RunningApps apps;
  for (const char* name : {"Calc", "Edit", "Paint", "Mail"}) apps.Add(name);
  apps.Remove("EDIT");
  apps.Remove(3);       // Mail
  apps.Remove("Nope");  // absent: nothing
  apps.Remove(9);
  std::vector<std::string> names;
  for (const RunningApp& app : apps) names.push_back(app.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Calc", "Paint"}));
  EXPECT_EQ(apps.Item(2)->name, "Paint");
}

// The empty name is stored and found like any other key; nothing treats it as missing.
TEST(RunningApps, AnEmptyNameIsAKeyLikeAnyOther) {
  RunningApps apps;
  apps.Add("");
  ASSERT_NE(apps.Item(""), nullptr);
  EXPECT_EQ(apps.Item("")->name, "");
  EXPECT_EQ(apps.Count(), 1);
}

// MachineRecordCount counts machine records over all applications in the census. A repeated
// address adds none, an empty-address summary adds none, a count of 0 takes one away, and removing
// an application takes off all of its records. Records held outside the census after Remove or
// Reset stop counting, even when changed. After a move, the target keeps and updates the count
// while the source is left at 0.
TEST(RunningApps, KnowsItsMachineRecordsInAllThroughEveryChange) {
  RunningApps apps;
  apps.Add("Calc");
  apps.Add("Edit");
  apps.Item("Calc")->SetValue("10.0.0.5", 2);
  apps.Item("Calc")->SetValue("10.0.0.7", 1);
  apps.Item("Calc")->SetValue("10.0.0.7", 3);  // the same machine again
  apps.Item("Edit")->SetValue("10.0.0.7", 1);
  apps.Item("Edit")->SetValue("", 9);  // a summary names no machine
  EXPECT_EQ(apps.MachineRecordCount(), 3);
  apps.Item("Calc")->SetValue("10.0.0.5", 0);
  EXPECT_EQ(apps.MachineRecordCount(), 2);
  RunningApps::Ptr held = apps.Item("Edit");
  apps.Remove("Edit");
  EXPECT_EQ(apps.MachineRecordCount(), 1);
  held->SetValue("10.0.0.9", 1);  // a record out of the census counts nowhere
  EXPECT_EQ(apps.MachineRecordCount(), 1);
  held = apps.Item("Calc");
  apps.Reset();
  EXPECT_EQ(apps.MachineRecordCount(), 0);
  held->SetValue("10.0.0.9", 1);
  apps.Add("Calc");
  apps.Item("Calc")->SetValue("10.0.0.5", 1);
  EXPECT_EQ(apps.MachineRecordCount(), 1);

  RunningApps moved = std::move(apps);
  EXPECT_EQ(moved.MachineRecordCount(), 1);
  moved.Item("Calc")->SetValue("10.0.0.6", 1);
  EXPECT_EQ(moved.MachineRecordCount(), 2);
  EXPECT_EQ(apps.MachineRecordCount(), 0);  // NOLINT(bugprone-use-after-move): left empty on purpose
}

// With false as the third argument SetValue never appends. It returns true when it finds the
// address or when the count is 0, and returns false, changing nothing, when a new machine would be
// needed.
TEST(Machines, AddWithoutRoomFindsButNeverAppends) {
  RunningApp app;
  app.SetValue("10.0.0.5", 2);
  EXPECT_TRUE(app.SetValue("10.0.0.5", 4, false));   // found: updated
  EXPECT_FALSE(app.SetValue("10.0.0.7", 1, false));  // not found: left out, nothing changed
  EXPECT_TRUE(app.SetValue("10.0.0.9", 0, false));   // a count of 0 needs no room
  EXPECT_EQ(MachineList(app), std::vector<std::string>{"10.0.0.5=4"});
  EXPECT_EQ(app.NetCount(), 4);
}

}  // namespace
}  // namespace vendrake
