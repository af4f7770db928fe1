// The bounds on what other machines may file: applications, machines per application and machine
// records in all. What is over a bound is dropped and counted; this machine's own records are not
// held back; the bounds come from the registry file, within their ceilings.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "census/census_bounds.h"
#include "census/protocol.h"
#include "census_text.h"
#include "local_count_table.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

// The address this machine sends from. Records sent from it are filed whatever the bounds.
constexpr const char* kSelf = "10.0.0.5";

// One body applied under one sender, and how many of its records the bounds should drop.
struct Step {
  const char* from;  // "" for a summary
  const char* body;
  int32_t dropped;  // records dropped over the bounds
};

// A named run of steps under one set of bounds, with the census text expected after all of them.
struct BoundCase {
  const char* name;
  CensusBounds bounds;
  std::vector<Step> steps;
  std::string census;
};

// The case name is what gtest prints for a failing parameter.
void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.name; }

// Sets only the three bounds under test. count stays as a default-constructed CensusBounds has it.
CensusBounds Bounds(int32_t applications, int32_t machinesPerApplication, int32_t machineRecords) {
  CensusBounds bounds;
  bounds.applications = applications;
  bounds.machinesPerApplication = machinesPerApplication;
  bounds.machineRecords = machineRecords;
  return bounds;
}

const BoundCase kBoundCases[] = {
    {"ANewApplicationBeyondTheBoundIsDroppedAndTheRestGoOn",
     Bounds(2, 10, 10),
     {{"10.0.0.7", "A|0|1#B|0|1#C|0|1#A|0|2", 1}},
     "A=2[10.0.0.7=2] B=1[10.0.0.7=1]"},
    {"ASummaryOfANewApplicationCountsAgainstTheBoundToo",
     Bounds(1, 10, 10),
     {{"10.0.0.7", "A|0|1", 0}, {"", "A|0|4#B|0|3", 1}},
     "A=4[10.0.0.7=1]"},
    {"ARecordThatNamesNothingNewIsNeverDropped",
     Bounds(1, 1, 1),
     {{"10.0.0.7", "A|0|1", 0}, {"10.0.0.7", "A|0|3#B|0|0", 0}, {"10.0.0.8", "A|0|0", 0}},
     "A=3[10.0.0.7=3]"},
    {"AMachineBeyondTheBoundOfItsApplicationIsDropped",
     Bounds(10, 2, 10),
     {{"10.0.0.7", "A|0|1", 0}, {"10.0.0.8", "A|0|1#B|0|1", 0}, {"10.0.0.9", "A|0|1#B|0|1", 1}},
     "A=2[10.0.0.7=1,10.0.0.8=1] B=2[10.0.0.8=1,10.0.0.9=1]"},
    {"AMachineThatLeftMakesRoomForAnother",
     Bounds(10, 1, 10),
     {{"10.0.0.7", "A|0|1", 0}, {"10.0.0.8", "A|0|1", 1}, {"10.0.0.7", "A|0|0", 0}, {"10.0.0.8", "A|0|1", 0}},
     "A=1[10.0.0.8=1]"},
    {"MachineRecordsInAllAreBoundedAcrossApplications",
     Bounds(10, 10, 3),
     {{"10.0.0.7", "A|0|1#B|0|1", 0}, {"10.0.0.8", "A|0|1#B|0|1#C|0|1", 2}},
     "A=2[10.0.0.7=1,10.0.0.8=1] B=1[10.0.0.7=1]"},
    {"AnUnreadableRecordLeavesNoEmptyApplicationOverTheBound",
     Bounds(1, 10, 10),
     {{"10.0.0.7", "A|0|1", 0}, {"10.0.0.7", "B|0|x", 0}},
     "A=1[10.0.0.7=1]"},
    {"ThisMachinesOwnMessagesAreNotHeldBack",
     Bounds(1, 1, 1),
     {{"10.0.0.7", "A|0|1", 0}, {kSelf, "Own|0|1#A|0|1", 0}},
     "A=2[10.0.0.7=1,10.0.0.5=1] Own=1[10.0.0.5=1]"},
};

class CensusBoundTest : public testing::TestWithParam<BoundCase> {};

TEST_P(CensusBoundTest, DropsAndCountsWhatIsOverTheBound) {
  const BoundCase& c = GetParam();
  RunningApps census;
  LocalCountTable local;
  local.Set("Own", 1);
  local.Set("A", 1);
  // Each step gets a fresh context with the same bounds, local table and kSelf, so only the sender
  // and body change.
  for (const Step& step : c.steps) {
    ApplyContext context;
    context.sender = step.from;
    context.localIp = kSelf;
    context.local = &local;
    context.bounds = &c.bounds;
    ApplyOutcome outcome;
    try {
      ApplyRecords(census, context, step.body, outcome);
    } catch (const ServiceError&) {
      // An unreadable field ends the body as always; what matters here is what was filed.
    }
    // overBound is checked per step, so a drop is tied to the body that caused it.
    EXPECT_EQ(outcome.overBound, step.dropped) << step.from << " " << step.body;
  }
  EXPECT_EQ(CensusText(census), c.census);
  // MachineRecordCount must equal the sum of every application's machines, so the test fails if
  // the running total drifts from what the steps filed or removed.
  int64_t records = 0;
  for (const RunningApp& app : census) records += app.Machines().Count();
  EXPECT_EQ(census.MachineRecordCount(), records);
}

INSTANTIATE_TEST_SUITE_P(Census, CensusBoundTest, testing::ValuesIn(kBoundCases),
                         [](const auto& info) { return std::string(info.param.name); });

// FileOwnCount files past bounds of one: Mine is a second application, A gains a second machine,
// and three records are held. The peer context has no localIp or local table, and its next new
// application B is still counted as dropped.
TEST(CensusBounds, LocalCountsAreFiledAndRefiledWhateverTheBounds) {
  const CensusBounds tight = Bounds(1, 1, 1);
  RunningApps census;
  ApplyContext peer;
  peer.sender = "10.0.0.7";
  peer.bounds = &tight;
  ApplyOutcome outcome;
  ApplyRecords(census, peer, "A|0|1", outcome);
  FileOwnCount(census, kSelf, "Mine", 2);
  FileOwnCount(census, kSelf, "A", 1);
  EXPECT_EQ(CensusText(census), "A=2[10.0.0.7=1,10.0.0.5=1] Mine=2[10.0.0.5=2]");
  ApplyRecords(census, peer, "B|0|1", outcome);
  EXPECT_EQ(outcome.overBound, 1);
}

// Counts that no machine runs: a record of another machine above the plausible count, or a summary
// total above that count on every machine the census holds for one application, is dropped as a
// receive error before it is summed; the records before it stay, the machine keeps the count it
// had, and this machine's own counts are never held back.
struct CountCase {
  const char* name;
  int32_t count;                   // the plausible count
  int32_t machinesPerApplication;  // with it, the highest summary total
  const char* from;                // "" for a summary
  const char* body;
  bool dropped;
  std::string census;
};

void PrintTo(const CountCase& c, std::ostream* out) { *out << c.name; }

// Before each case: 10.0.0.7 runs one A.
const CountCase kCountCases[] = {
    {"TheDefaultBoundItselfIsTaken", 100000, 1024, "10.0.0.7", "A|0|100000", false,
     "A=100000[10.0.0.7=100000]"},
    {"OneMoreIsDroppedAndTheMachineKeepsItsCount", 100000, 1024, "10.0.0.7", "B|0|2#A|0|100001#C|0|1", true,
     "A=1[10.0.0.7=1] B=2[10.0.0.7=2]"},
    {"ANewMachineOverTheBoundGetsNoLine", 100000, 1024, "10.0.0.8", "A|0|2147483647", true,
     "A=1[10.0.0.7=1]"},
    {"TheBoundIsASetting", 5, 1024, "10.0.0.8", "A|0|6", true, "A=1[10.0.0.7=1]"},
    {"ASummaryMayTotalTheBoundOnEveryMachine", 10, 3, "", "A|0|30", false, "A=30[10.0.0.7=1]"},
    {"ASummaryOverThatIsDropped", 10, 3, "", "A|0|31", true, "A=1[10.0.0.7=1]"},
    {"ThisMachinesOwnCountsAreNeverHeldBack", 5, 1024, kSelf, "Own|0|7", false,
     "A=1[10.0.0.7=1] Own=7[10.0.0.5=7]"},
};

class PlausibleCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(PlausibleCountTest, DropsACountNoMachineRunsBeforeItIsSummed) {
  const CountCase& c = GetParam();
  CensusBounds bounds;
  // A summary may reach count times machinesPerApplication. With 10 × 3 = 30, a total of 30 passes
  // and 31 is dropped.
  bounds.count = c.count;
  bounds.machinesPerApplication = c.machinesPerApplication;
  RunningApps census;
  ApplyRecords(census, "10.0.0.7", "A|0|1");
  LocalCountTable local;
  local.Set("Own", 7);
  ApplyContext context;
  context.sender = c.from;
  context.localIp = kSelf;
  context.local = &local;
  context.bounds = &bounds;
  ApplyOutcome outcome;
  bool dropped = false;
  // A count found implausible throws ImplausibleCountError and ends the body. In the second case,
  // B before it stays filed and C after it is never reached.
  try {
    ApplyRecords(census, context, c.body, outcome);
  } catch (const ImplausibleCountError& e) {
    dropped = true;
    EXPECT_EQ(e.number, 5);
    EXPECT_NE(e.description.find("a count over"), std::string::npos) << e.description;
  }
  EXPECT_EQ(dropped, c.dropped);
  EXPECT_EQ(CensusText(census), c.census);
}

INSTANTIATE_TEST_SUITE_P(Census, PlausibleCountTest, testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A registry file with the given lines under Software\Orvane\Licenses, for as long as it lives.
class RegistryFile {
 public:
  // Writes a registry export to a temp file named by the process id and points VENDRAKE_REGISTRY
  // at it, so ReadCensusBounds in this process reads these lines.
  explicit RegistryFile(const std::vector<std::string>& lines) {
    path_ =
        (std::filesystem::temp_directory_path() / ("vendrake-bounds-" + std::to_string(getpid()) + ".reg"))
            .string();
    // trunc replaces any file left under the same name, and the stream closes when the constructor
    // ends, before anything reads it.
    std::ofstream file(path_, std::ios::trunc);
    file
        << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n";
    // Each value line ends in CR LF, like the header.
    for (const std::string& line : lines) file << line << "\r\n";
    setenv("VENDRAKE_REGISTRY", path_.c_str(), 1);
  }
  // After destruction, neither the variable nor the file remains for the next case.
  ~RegistryFile() {
    unsetenv("VENDRAKE_REGISTRY");
    std::filesystem::remove(path_);
  }

 private:
  std::string path_;
};

// The lines written to the file and the four bounds expected back from them.
struct SettingCase {
  const char* name;
  std::vector<std::string> lines;
  int32_t applications, machinesPerApplication, machineRecords, count;
};

void PrintTo(const SettingCase& c, std::ostream* out) { *out << c.name; }

// dword values are hex (00000064 is 100, 00000400 is 1024), and text values are decimal. Values
// above a ceiling give the ceiling: 16384, 262144, 262144, and 2147483647 for the count. Zero,
// negative and unreadable values give the defaults 4096, 1024, 65536 and 100000.
const SettingCase kSettingCases[] = {
    {"NoSettingGivesTheDefaults", {}, 4096, 1024, 65536, 100000},
    {"DwordsAndNumbersInText",
     {"\"CENSUS_MAX_APPLICATIONS\"=dword:00000064", "\"CENSUS_MAX_MACHINES_PER_APP\"=\"16\"",
      "\"CENSUS_MAX_MACHINE_RECORDS\"=dword:00000400", "\"CENSUS_MAX_COUNT\"=\"5000\""},
     100,
     16,
     1024,
     5000},
    {"ValuesAboveTheCeilingGiveTheCeiling",
     {"\"CENSUS_MAX_APPLICATIONS\"=dword:7fffffff", "\"CENSUS_MAX_MACHINES_PER_APP\"=dword:7fffffff",
      "\"CENSUS_MAX_MACHINE_RECORDS\"=dword:7fffffff", "\"CENSUS_MAX_COUNT\"=dword:7fffffff"},
     16384,
     262144,
     262144,
     2147483647},
    {"ZeroNegativeAndUnreadableValuesGiveTheDefaults",
     {"\"CENSUS_MAX_APPLICATIONS\"=dword:00000000", "\"CENSUS_MAX_MACHINES_PER_APP\"=\"-5\"",
      "\"CENSUS_MAX_MACHINE_RECORDS\"=\"many\"", "\"CENSUS_MAX_COUNT\"=dword:00000000"},
     4096,
     1024,
     65536,
     100000},
};

class BoundSettingTest : public testing::TestWithParam<SettingCase> {};

// Each case writes its own file, and the RegistryFile destructor removes it before the next case
// runs.
TEST_P(BoundSettingTest, ReadsTheBoundsFromTheRegistryFile) {
  RegistryFile file(GetParam().lines);
  CensusBounds bounds = ReadCensusBounds();
  EXPECT_EQ(bounds.applications, GetParam().applications);
  EXPECT_EQ(bounds.machinesPerApplication, GetParam().machinesPerApplication);
  EXPECT_EQ(bounds.machineRecords, GetParam().machineRecords);
  EXPECT_EQ(bounds.count, GetParam().count);
}

INSTANTIATE_TEST_SUITE_P(Registry, BoundSettingTest, testing::ValuesIn(kSettingCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendrake
