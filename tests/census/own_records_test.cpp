// This machine's own records: copies of the local counts that no other machine's record changes or
// removes, filed again from the local counts when the census is cleared; and counts below 0, which
// no record may carry.
#include <gtest/gtest.h>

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

// A received body as the network manager applies it: this machine's address and counts at hand.
struct Received {
  const char* from;  // "" for a summary
  const char* body;
};

struct OwnRecordCase {
  const char* name;
  std::vector<Received> bodies;
  std::string census;       // once every body is applied
  std::vector<int> errors;  // the error each body ended with (0: none)
};

void PrintTo(const OwnRecordCase& c, std::ostream* out) { *out << c.name; }

// Calc runs twice here and once on the peer; Mail runs here too, but the census has lost it.
const OwnRecordCase kOwnRecordCases[] = {
    {"AForgedNegativeCountIsDroppedWhole",
     {{kPeer, "Calc|0|-2147483648"}},
     "Calc=3[10.0.0.5=2,10.0.0.7=1]",
     {5}},
    {"APeerThatLeavesTakesOnlyItsOwnCount", {{kPeer, "Calc|0|0"}}, "Calc=2[10.0.0.5=2]", {0}},
    {"ASummaryOfZeroKeepsTheApplicationAtWhatRunsHere",
     {{"", "Calc|0|0"}},
     "Calc=2[10.0.0.5=2,10.0.0.7=1]",
     {0}},
    {"ASummaryBelowTheOwnCountIsRaisedToIt", {{"", "Calc|0|1"}}, "Calc=2[10.0.0.5=2,10.0.0.7=1]", {0}},
    {"ASummaryAboveTheOwnCountIsTakenAsItIs", {{"", "Calc|0|9"}}, "Calc=9[10.0.0.5=2,10.0.0.7=1]", {0}},
    // The summary's small total leaves the peer's count more than the total; its going would
    // floor the total at 0 and take the application, this machine's record with it.
    {"ACountThatFloorsTheTotalAtZeroLeavesTheOwnRecordAndItsCount",
     {{"", "Calc|0|1"}, {kPeer, "Calc|0|5"}, {"", "Calc|0|2"}, {kPeer, "Calc|0|0"}},
     "Calc=2[10.0.0.5=2]",
     {0, 0, 0, 0}},
    {"OwnMessagesAreFiledAsTheLocalCountsHaveThemNow",
     {{kSelf, "Calc|0|7#Mail|0|3#Edit|0|4"}},
     "Calc=3[10.0.0.5=2,10.0.0.7=1] Mail=1[10.0.0.5=1]",
     {0}},
    {"AnOwnGoodbyeDoesNotTakeWhatStillRunsHere", {{kSelf, "Calc|0|0"}}, "Calc=3[10.0.0.5=2,10.0.0.7=1]", {0}},
    {"ANegativeCountEndsTheBodyAndLeavesNoEmptyRecord",
     {{kPeer, "Paint|0|1#Zed|0|-1#Note|0|1"}},
     "Calc=3[10.0.0.5=2,10.0.0.7=1] Paint=1[10.0.0.7=1]",
     {5}},
    {"ANegativeSummaryIsDroppedLikeAnyOther", {{"", "Calc|0|-4"}}, "Calc=3[10.0.0.5=2,10.0.0.7=1]", {5}},
};

class OwnRecordTest : public testing::TestWithParam<OwnRecordCase> {};

TEST_P(OwnRecordTest, HoldsWhatTheLocalCountsSay) {
  RunningApps census;
  LocalCountTable local;
  local.Set("Calc", 2);
  local.Set("Mail", 1);
  FileOwnCount(census, kSelf, "Calc", 2);
  ApplyRecords(census, kPeer, "Calc|0|1");

  std::vector<int> errors;
  for (const Received& r : GetParam().bodies) {
    ApplyContext context;
    context.sender = r.from;
    context.localIp = kSelf;
    context.local = &local;
    ApplyOutcome outcome;
    int error = 0;
    try {
      ApplyRecords(census, context, r.body, outcome);
    } catch (const ServiceError& e) {
      error = e.number;
    }
    errors.push_back(error);
  }
  EXPECT_EQ(CensusText(census), GetParam().census);
  EXPECT_EQ(errors, GetParam().errors);
}

INSTANTIATE_TEST_SUITE_P(Census, OwnRecordTest, testing::ValuesIn(kOwnRecordCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NegativeCount, IsInvalidInEveryFormAndTheLocalOneIsRefused) {
  RunningApps census;
  try {
    ApplyRecords(census, kPeer, "Calc|0|-1");
    ADD_FAILURE() << "a negative count was taken";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, err::kInvalidProcedureCall);
    EXPECT_NE(e.description.find("negative count"), std::string::npos) << e.description;
  }
  EXPECT_THROW(FileOwnCount(census, kSelf, "Calc", -1), ServiceError);
  EXPECT_EQ(CensusText(census), "");
  // The figure field is not a count: it may be negative, as peers have always written it.
  ApplyRecords(census, kPeer, "Calc|-5|1");
  EXPECT_EQ(CensusText(census), "Calc=1[10.0.0.7=1]");
}

TEST(RefileOwnRecords, ClearsTheCensusDownToTheLocalCountsInTheCensusOrder) {
  RunningApps census;
  ApplyRecords(census, kPeer, "Edit|0|1#CALC|0|4");
  FileOwnCount(census, kSelf, "Paint", 1);
  FileOwnCount(census, kSelf, "Calc", 1);
  LocalCountTable local;
  local.Set("Mail", 2);  // filed here first, lost from the census
  local.Set("calc", 3);
  local.Set("Paint", 1);

  RefileOwnRecords(census, kSelf, &local);
  // The census's order and spelling first, then what it lacked, in the order of the local counts.
  EXPECT_EQ(CensusText(census), "CALC=3[10.0.0.5=3] Paint=1[10.0.0.5=1] Mail=2[10.0.0.5=2]");
  EXPECT_EQ(census.MachineRecordCount(), 3);

  RefileOwnRecords(census, "", &local);
  EXPECT_EQ(CensusText(census), "");
  FileOwnCount(census, kSelf, "Calc", 1);
  RefileOwnRecords(census, kSelf, nullptr);
  EXPECT_EQ(CensusText(census), "");
}

}  // namespace
}  // namespace vendrake
