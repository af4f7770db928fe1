/*
 * Tests how ReadLimitSettings turns a registry file, written fresh by LimitsFixture for each test,
 * into per-application caps, a limit action, a queue wait and a list of problems. Each test writes
 * the file, reads the settings and checks what lookups return. The parameterized suites pair one
 * registry line with the cap it should give, or with a piece of the problem message it should
 * raise. The last test shows that nothing is cached between reads.
 */
#include "limits/limit_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "limits_fixture.h"

namespace vendrake {
namespace {

using limits_test::LimitsFixture;
using ::testing::HasSubstr;

class LimitSettingsTest : public LimitsFixture {};

// Without the Limits subkey the settings are unconfigured and the action falls back to warn, with
// no problem reported.
TEST_F(LimitSettingsTest, NoLimitsKeyMeansNoCapsAndNothingToSay) {
  WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n\"LOG_LEVEL\"=dword:00000003\r\n");
  LimitSettings settings = ReadLimitSettings();
  EXPECT_FALSE(settings.Configured());
  EXPECT_TRUE(settings.Caps().empty());
  EXPECT_TRUE(settings.Problems().empty());
  EXPECT_EQ(settings.CapOf("Editor"), std::nullopt);
  EXPECT_EQ(settings.Action(), LimitAction::kWarn);
}

// Lookup ignores letter case, but Caps() keeps the spelling from the file and is ordered by folded
// name, so "calc" comes before "Editor". The value dword:0000000a gives a cap of 10.
TEST_F(LimitSettingsTest, CapsAreFoundWithoutRegardToLetterCase) {
  WriteLimits("\"Editor\"=dword:00000002\r\n\"calc\"=dword:0000000a\r\n");
  LimitSettings settings = ReadLimitSettings();
  ASSERT_TRUE(settings.Configured());
  EXPECT_EQ(settings.CapOf("EDITOR"), 2);
  EXPECT_EQ(settings.CapOf("editor"), 2);
  EXPECT_EQ(settings.CapOf("Calc"), 10);
  EXPECT_EQ(settings.CapOf("Paint"), std::nullopt);
  ASSERT_EQ(settings.Caps().size(), 2u);
  EXPECT_EQ(settings.Caps()[0].application, "calc");  // folded-name order, the file's spelling
  EXPECT_EQ(settings.Caps()[1].application, "Editor");
}

// A Limits key that exists but has no values still counts as configured, unlike an absent key.
TEST_F(LimitSettingsTest, AnEmptyLimitsKeyIsConfiguredWithNoCaps) {
  WriteLimits("");
  LimitSettings settings = ReadLimitSettings();
  EXPECT_TRUE(settings.Configured());
  EXPECT_TRUE(settings.Caps().empty());
}

// One value line for the Limits key. A general problem is not tied to any application, so
// ProblemOf is not checked for it.
struct CapValueCase {
  const char* line;
  const char* application;
  std::optional<int32_t> cap;
  const char* problem;  // a piece of the message, or null for none
  bool general;
};

class CapValues : public LimitsFixture, public ::testing::WithParamInterface<CapValueCase> {};

TEST_P(CapValues, GiveACapOrAProblemThatSaysWhy) {
  const CapValueCase& c = GetParam();
  WriteLimits(std::string(c.line) + "\r\n");
  LimitSettings settings = ReadLimitSettings();
  EXPECT_EQ(settings.CapOf(c.application), c.cap);
  if (c.problem == nullptr) {
    EXPECT_TRUE(settings.Problems().empty());
    return;
  }
  // Each bad line should give exactly one problem.
  ASSERT_EQ(settings.Problems().size(), 1u);
  EXPECT_THAT(settings.Problems()[0].message, HasSubstr(c.problem));
  EXPECT_EQ(settings.Problems()[0].general, c.general);
  if (!c.general) {
    EXPECT_EQ(settings.ProblemOf(c.application), &settings.Problems()[0]);
  }
}

// A cap is an int32_t, so dword:80000000 and dword:ffffffff would be negative and are refused,
// while dword:00000000 is accepted as a cap. hex(4) with five bytes does not fit a four-byte
// dword.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapValues,
    ::testing::Values(
        CapValueCase{"\"Editor\"=dword:00000000", "Editor", 0, nullptr, false},
        CapValueCase{"\"Editor\"=dword:7fffffff", "Editor", 2147483647, nullptr, false},
        CapValueCase{"\"Editor\"=dword:ffffffff", "Editor", std::nullopt,
                     "dword:FFFFFFFF, above the largest cap", false},
        CapValueCase{"\"Editor\"=dword:80000000", "Editor", std::nullopt, "dword:80000000", false},
        CapValueCase{"\"Editor\"=\"3\"", "Editor", std::nullopt, "\"Editor\" is text, not a dword", false},
        CapValueCase{"\"Editor\"=hex:03,00,00,00", "Editor", std::nullopt, "is binary (hex), not a dword",
                     false},
        CapValueCase{"\"Editor\"=hex(b):03,00,00,00,00,00,00,00", "Editor", std::nullopt, "qword", false},
        CapValueCase{"\"Editor\"=hex(4):03,00,00,00,00", "Editor", std::nullopt, "cannot be read as a dword",
                     false},
        CapValueCase{"\"Ed#itor\"=dword:00000002", "Ed#itor", std::nullopt, "names no application", true},
        CapValueCase{"\"Ed|itor\"=dword:00000002", "Ed|itor", std::nullopt, "names no application", true},
        CapValueCase{"@=dword:00000002", "", std::nullopt, "unnamed value", true}));

// A 250-character name gives a general problem rather than a problem under that name, and it caps
// nothing.
TEST_F(LimitSettingsTest, ANameTooLongForTheWireCapsNothing) {
  std::string name(250, 'x');
  WriteLimits("\"" + name + "\"=dword:00000002\r\n");
  LimitSettings settings = ReadLimitSettings();
  EXPECT_EQ(settings.CapOf(name), std::nullopt);
  ASSERT_EQ(settings.Problems().size(), 1u);
  EXPECT_TRUE(settings.Problems()[0].general);
}

// The names accepted here include spaces, parentheses and UTF-8 bytes. The names refused are the
// empty name and names holding a tab, a newline or a NUL.
TEST_F(LimitSettingsTest, NamesWithoutAPlaceInTheFileCannotBeCapped) {
  EXPECT_TRUE(IsCappableName("Editor 2.0 (x64)"));
  // The literal is split so that the 'd' is not read as part of the \xA9 hex escape.
  EXPECT_TRUE(
      IsCappableName("\xC3\xA9"
                     "diteur"));
  EXPECT_FALSE(IsCappableName(""));
  EXPECT_FALSE(IsCappableName("Edi\ttor"));
  EXPECT_FALSE(IsCappableName("Edi\ntor"));
  // The explicit length of 7 keeps the embedded NUL, which would otherwise end the string.
  EXPECT_FALSE(IsCappableName(std::string("Edi\0tor", 7)));
}

struct ActionCase {
  const char* lines;  // in the Licenses key
  LimitAction action;
  bool problem;
  int32_t waitSeconds = kDefaultLimitWaitSeconds;
};

class LimitActions : public LimitsFixture, public ::testing::WithParamInterface<ActionCase> {};

// An empty Limits key follows the Licenses values so that the settings count as configured.
TEST_P(LimitActions, AreWarnUnlessRefuseIsSpelledOut) {
  WriteRegistry(std::string("[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n") + GetParam().lines +
                "\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\r\n");
  LimitSettings settings = ReadLimitSettings();
  EXPECT_EQ(settings.Action(), GetParam().action);
  EXPECT_EQ(settings.Problems().size(), GetParam().problem ? 1u : 0u);
  EXPECT_EQ(settings.WaitSeconds(), GetParam().waitSeconds);
}

// The action name is matched without regard to case and with surrounding spaces trimmed. An empty
// or missing action means warn with no problem. Unknown text, or a dword, falls back to warn and
// is reported as a problem. dword:0000003c is a wait of 60 seconds.
INSTANTIATE_TEST_SUITE_P(
    Cases, LimitActions,
    ::testing::Values(ActionCase{"", LimitAction::kWarn, false},
                      ActionCase{"\"LIMIT_ACTION\"=\"warn\"\r\n", LimitAction::kWarn, false},
                      ActionCase{"\"LIMIT_ACTION\"=\"refuse\"\r\n", LimitAction::kRefuse, false},
                      ActionCase{"\"limit_action\"=\" REFUSE \"\r\n", LimitAction::kRefuse, false},
                      ActionCase{"\"LIMIT_ACTION\"=\"\"\r\n", LimitAction::kWarn, false},
                      ActionCase{"\"LIMIT_ACTION\"=\"deny\"\r\n", LimitAction::kWarn, true},
                      ActionCase{"\"LIMIT_ACTION\"=dword:00000001\r\n", LimitAction::kWarn, true},
                      ActionCase{"\"LIMIT_ACTION\"=\"Queue\"\r\n", LimitAction::kQueue, false},
                      ActionCase{"\"LIMIT_ACTION\"=\"queue\"\r\n\"LIMIT_WAIT_SECONDS\"=dword:0000003c\r\n",
                                 LimitAction::kQueue, false, 60},
                      ActionCase{"\"LIMIT_ACTION\"=\"queue\"\r\n\"LIMIT_WAIT_SECONDS\"=dword:00000000\r\n",
                                 LimitAction::kQueue, false, 0},
                      // A wait that is no dword, or negative, waits the default and is said.
                      ActionCase{"\"LIMIT_ACTION\"=\"queue\"\r\n\"LIMIT_WAIT_SECONDS\"=\"60\"\r\n",
                                 LimitAction::kQueue, true},
                      ActionCase{"\"LIMIT_ACTION\"=\"queue\"\r\n\"LIMIT_WAIT_SECONDS\"=dword:ffffffff\r\n",
                                 LimitAction::kQueue, true},
                      // Without a line the wait means nothing and is not said.
                      ActionCase{"\"LIMIT_ACTION\"=\"refuse\"\r\n\"LIMIT_WAIT_SECONDS\"=\"x\"\r\n",
                                 LimitAction::kRefuse, false}));

// The second WriteLimits passes no action, so LIMIT_ACTION disappears and the next read gives
// warn. Writing empty sections removes the Licenses keys entirely.
TEST_F(LimitSettingsTest, TheFileIsReadAfreshAtEveryUse) {
  WriteLimits("\"Editor\"=dword:00000002\r\n", "refuse");
  EXPECT_EQ(ReadLimitSettings().CapOf("Editor"), 2);
  WriteLimits("\"Editor\"=dword:00000005\r\n");
  LimitSettings changed = ReadLimitSettings();
  EXPECT_EQ(changed.CapOf("Editor"), 5);
  EXPECT_EQ(changed.Action(), LimitAction::kWarn);
  WriteRegistry("");
  EXPECT_FALSE(ReadLimitSettings().Configured());
}

}  // namespace
}  // namespace vendrake
