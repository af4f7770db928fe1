/*
 * These tests check how DecideStart turns the limits settings, an application name and the network
 * count before this instance into a verdict. They also check that CheckStart throws on a refusal,
 * logs what it decided, counts the refused start in a given tracker, and reports unusable registry
 * values at level 1. A table-driven suite covers the actions, caps and value forms; the other
 * tests check the exception text, warnings and logging.
 */
#include "limits/start_gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "limits/overdraft_tracker.h"
#include "limits_fixture.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

using limits_test::LimitsFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Verdict = StartDecision::Verdict;

// Each case holds the limits file body, the LIMIT_ACTION value, the count before this start and
// the expected verdict.
struct DecisionCase {
  const char* limits;
  const char* action;
  int32_t networkCount;
  Verdict verdict;
};

class StartDecisions : public LimitsFixture, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(StartDecisions, CompareTheCountBeforeThisInstanceWithTheCap) {
  const DecisionCase& c = GetParam();
  WriteLimits(c.limits, c.action);
  // The query uses EDITOR while the file names Editor, so every case also checks matching without
  // letter case.
  StartDecision decision = DecideStart(ReadLimitSettings(), "EDITOR", c.networkCount);
  EXPECT_EQ(decision.verdict, c.verdict);
  EXPECT_EQ(decision.networkCount, c.networkCount);
}

// With cap 2 and refuse, a count of 2 is already refused, since this start would make 3. With
// warn, or an empty action, the start goes on as an overdraft. Cap 0 refuses even the first
// instance. Another application's cap, a string value and dword:ffffffff all give no cap.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartDecisions,
    ::testing::Values(DecisionCase{"\"Editor\"=dword:00000002\r\n", "refuse", 0, Verdict::kBelowCap},
                      DecisionCase{"\"Editor\"=dword:00000002\r\n", "refuse", 1, Verdict::kBelowCap},
                      DecisionCase{"\"Editor\"=dword:00000002\r\n", "refuse", 2, Verdict::kRefused},
                      DecisionCase{"\"Editor\"=dword:00000002\r\n", "refuse", 3, Verdict::kRefused},
                      DecisionCase{"\"Editor\"=dword:00000002\r\n", "warn", 1, Verdict::kBelowCap},
                      DecisionCase{"\"Editor\"=dword:00000002\r\n", "warn", 2, Verdict::kOverdraft},
                      DecisionCase{"\"Editor\"=dword:00000002\r\n", "", 5, Verdict::kOverdraft},
                      DecisionCase{"\"Editor\"=dword:00000000\r\n", "refuse", 0, Verdict::kRefused},
                      DecisionCase{"\"Editor\"=dword:00000000\r\n", "warn", 0, Verdict::kOverdraft},
                      DecisionCase{"\"Calc\"=dword:00000000\r\n", "refuse", 9, Verdict::kNoCap},
                      DecisionCase{"\"Editor\"=\"1\"\r\n", "refuse", 9, Verdict::kNoCap},
                      DecisionCase{"\"Editor\"=dword:ffffffff\r\n", "refuse", 9, Verdict::kNoCap}));

class StartGateTest : public LimitsFixture {};

TEST_F(StartGateTest, ARefusedStartRaisesTheCapErrorWithTheApplicationTheCapAndTheCount) {
  // The file writes editor in lower case, but the message uses the spelling passed to CheckStart.
  WriteLimits("\"editor\"=dword:00000002\r\n", "refuse");
  OverdraftTracker tracker;
  try {
    CheckStart("Editor", 2, &tracker);
    FAIL() << "the start at the cap went through";
  } catch (const ServiceError& e) {
    // The unsigned constant is compared as the signed 32-bit number the error carries.
    EXPECT_EQ(e.number, static_cast<int32_t>(0x80040205u));
    EXPECT_EQ(e.source, "Vendrake");
    EXPECT_EQ(
        e.description,
        "Vendrake->StartNetworkValidation()\r\nError number: 80040205 - Editor may run 2 instances at a time "
        "on the network and 2 are running; try again when one has ended\r\n\r\nErrTrack: "
        "<-.StartNetworkValidation()");
  }
  EXPECT_THAT(TextsAt(3), ElementsAre("Cap of Editor reached: 2 running, cap 2; start refused!"));
  ASSERT_EQ(tracker.Figures().size(), 1u);
  EXPECT_EQ(tracker.Figures()[0].refusedStarts, 1u);
}

TEST_F(StartGateTest, AWarnedStartGoesOnAndSaysSo) {
  WriteLimits("\"Editor\"=dword:00000002\r\n", "warn");
  StartDecision decision = CheckStart("Editor", 3);
  EXPECT_EQ(decision.verdict, Verdict::kOverdraft);
  EXPECT_EQ(decision.cap, 2);
  EXPECT_THAT(TextsAt(3), ElementsAre("Cap of Editor reached: 3 running, cap 2; started with a warning!"));
}

TEST_F(StartGateTest, WithoutALimitsKeyEveryStartGoesOnAndNothingIsWritten) {
  // A settings key with an unreadable action, but no limits values, caps nothing and writes no
  // entries, even for an empty application name.
  WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n\"LIMIT_ACTION\"=\"nonsense\"\r\n");
  EXPECT_EQ(CheckStart("Editor", 1000).verdict, Verdict::kNoCap);
  EXPECT_EQ(CheckStart("", 0).verdict, Verdict::kNoCap);
  EXPECT_TRUE(Entries().empty());
}

// The four level-1 texts come in this order: the action, the unnamed value, Editor's own unusable
// dword in upper-case hex, and the name with a bar. Calc's string value is not reported, since
// Calc is not the one starting.
TEST_F(StartGateTest, UnusableValuesAreSaidAtLevelOneAndCapNothing) {
  WriteLimits(
      "\"Editor\"=dword:fffffffe\r\n\"Calc\"=\"2\"\r\n\"Pa|nt\"=dword:00000001\r\n@=dword:00000001\r\n",
      "deny");
  EXPECT_EQ(CheckStart("Editor", 100).verdict, Verdict::kNoCap);
  std::vector<std::string> errors = TextsAt(1);
  ASSERT_EQ(errors.size(), 4u);
  // The general problems and this application's own; not Calc's.
  EXPECT_THAT(errors[0], HasSubstr("LIMIT_ACTION \"deny\""));
  EXPECT_THAT(errors[1], HasSubstr("unnamed value (@)"));
  EXPECT_THAT(errors[2], HasSubstr("\"Editor\" is dword:FFFFFFFE"));
  EXPECT_THAT(errors[3], HasSubstr("\"Pa|nt\" names no application"));
  EXPECT_TRUE(TextsAt(3).empty());
}

// The empty name and the name with a tab each give two level-1 texts; at odd positions is each
// name's own message.
TEST_F(StartGateTest, AnApplicationThatCannotBeNamedInTheFileIsSaidAndNotCapped) {
  WriteLimits("@=dword:00000000\r\n", "refuse");
  EXPECT_EQ(CheckStart("", 5).verdict, Verdict::kNoCap);
  EXPECT_EQ(CheckStart("Tab\there", 5).verdict, Verdict::kNoCap);
  std::vector<std::string> errors = TextsAt(1);
  EXPECT_EQ(errors.size(), 4u);
  EXPECT_THAT(errors[1], HasSubstr("application \"\" cannot be named in the registry file"));
  EXPECT_THAT(errors[3], HasSubstr("cannot be named in the registry file"));
}

// Each CheckStart reads the file again, so the cap in force is whatever the file holds at that
// moment.
TEST_F(StartGateTest, TheCapInForceIsTheOneInTheFileAtTheStart) {
  WriteLimits("\"Editor\"=dword:00000002\r\n", "refuse");
  EXPECT_THROW(CheckStart("Editor", 2), ServiceError);
  WriteLimits("\"Editor\"=dword:00000003\r\n", "refuse");
  EXPECT_EQ(CheckStart("Editor", 2).verdict, Verdict::kBelowCap);
  WriteRegistry("");
  EXPECT_EQ(CheckStart("Editor", 99).verdict, Verdict::kNoCap);
}

}  // namespace
}  // namespace vendrake
