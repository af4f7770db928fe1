/*
 * Tests BuildAnswers, which turns what runs on this machine into APP_RES or APP_RES_SUMMARY texts
 * made of whole '#'-separated records, and tests IsWireSafeAppName. The Here fixture fills a
 * census and a local count table side by side, so each case sets up both before it asks for
 * answers. Answers that are split are checked in two ways. First, their records are rejoined and
 * compared in order. Second, each text is scrambled, parsed and applied to a second census, which
 * must end up as one long answer would leave it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "census/protocol.h"
#include "census_text.h"
#include "local_count_table.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

using namespace std::string_literals;

// This is the address every Here treats as its own. Census records under it are what a
// machine-down answer still clears when the local table is null.
constexpr const char* kLocalIp = "10.0.0.5";
// The widest int32 figure: eleven characters, counting the minus sign. It is used to build the
// longest record a name can travel in.
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

// Add comes first because Item(name) is dereferenced next without a check.
void Set(RunningApps& census, const std::string& name, const char* ip, int32_t count) {
  census.Add(name);
  census.Item(name)->SetValue(ip, count);
}

// This machine: its census and what runs here.
struct Here {
  // census is what the answers are spelled and totalled from; local is where BuildAnswers takes
  // the counts run here.
  RunningApps census;
  LocalCountTable local;
  // count instances run here, in the local counts and as the census's own record.
  void Runs(const std::string& name, int32_t count) {
    local.Set(name, count);
    Set(census, name, kLocalIp, count);
  }
  // Every answer is built for kLocalIp with this fixture's local table, so a case varies only the
  // kind and what it filed.
  AnswerTexts Answers(AnswerKind kind) const { return BuildAnswers(census, kLocalIp, &local, kind); }
};

// The records of answer texts, without their tags, in the order they go out.
std::vector<std::string> RecordsOf(const std::vector<std::string>& texts) {
  std::vector<std::string> records;
  for (const std::string& text : texts) {
    // Everything before the first '#' is the tag and is skipped. Each later '#' starts a record
    // that runs to the next '#'. For "APP_RES#Calc|0|2#Mail|0|1" this gives "Calc|0|2" and
    // "Mail|0|1". A text with no '#' adds nothing.
    size_t pos = text.find('#');
    while (pos != std::string::npos) {
      size_t next = text.find('#', pos + 1);
      // When next is npos, the substr count is npos too, so the last record runs to the end of the
      // text.
      records.push_back(text.substr(pos + 1, next == std::string::npos ? next : next - pos - 1));
      pos = next;
    }
  }
  return records;
}

// Gives each kind a name for test names and printouts; the return after the switch covers a value
// outside the enum.
std::string KindName(AnswerKind kind) {
  switch (kind) {
    case AnswerKind::kAppRes:
      return "AppRes";
    case AnswerKind::kAppResSummary:
      return "AppResSummary";
    case AnswerKind::kMachineDown:
      return "MachineDown";
  }
  return "Unknown";
}

struct KindCase {
  AnswerKind kind;
  std::string text;
};

// gtest prints a failing parameter through PrintTo, so a case shows as its kind rather than as raw
// bytes.
void PrintTo(const KindCase& c, std::ostream* os) { *os << KindName(c.kind); }

class AnswerKindTest : public testing::TestWithParam<KindCase> {};

TEST_P(AnswerKindTest, ListsTheApplicationsThatRunHereWithTheKindsCount) {
  Here here;
  here.Runs("Calc", 2);
  Set(here.census, "Calc", "10.0.0.7", 1);
  Set(here.census, "Edit", "10.0.0.7", 4);  // not here: left out
  here.Runs("Mail", 1);
  AnswerTexts answers = here.Answers(GetParam().kind);
  EXPECT_FALSE(answers.error);
  EXPECT_EQ(answers.texts, std::vector<std::string>{GetParam().text});
}

INSTANTIATE_TEST_SUITE_P(
    Census, AnswerKindTest,
    testing::Values(KindCase{AnswerKind::kAppRes, "APP_RES#Calc|0|2#Mail|0|1"},
                    KindCase{AnswerKind::kAppResSummary, "APP_RES_SUMMARY#Calc|0|3#Mail|0|1"},
                    KindCase{AnswerKind::kMachineDown, "APP_RES#Calc|0|0#Mail|0|0"}),
    [](const testing::TestParamInfo<KindCase>& info) { return KindName(info.param.kind); });

TEST(BuildAnswers, GivesNoTextWhenNothingRunsHere) {
  Here here;
  Set(here.census, "Edit", "10.0.0.7", 4);
  for (AnswerKind kind : {AnswerKind::kAppRes, AnswerKind::kAppResSummary, AnswerKind::kMachineDown}) {
    AnswerTexts answers = here.Answers(kind);
    EXPECT_TRUE(answers.texts.empty());
    EXPECT_FALSE(answers.error);
  }
}

// "APP_RES#" is 8 characters, the first record is 119 + 4 = 123, and the second record with its
// '#' is 124. That makes 8 + 123 + 124 = 255, so a text of exactly the limit stays whole.
TEST(BuildAnswers, KeepsAListOfExactly255CharactersInOneText) {
  Here here;
  here.Runs(std::string(119, 'a'), 1);
  here.Runs(std::string(119, 'b'), 1);
  AnswerTexts answers = here.Answers(AnswerKind::kAppRes);
  ASSERT_EQ(answers.texts.size(), 1u);
  EXPECT_EQ(answers.texts[0].size(), 255u);
}

// With 120 b characters one text would be 256 long, so the second record opens a new text with its
// own tag, and both records stay whole.
TEST(BuildAnswers, StartsASecondTextOfTheSameKindWhenOneCharacterMoreWouldNotFit) {
  Here here;
  here.Runs(std::string(119, 'a'), 1);
  here.Runs(std::string(120, 'b'), 1);
  AnswerTexts answers = here.Answers(AnswerKind::kAppRes);
  EXPECT_FALSE(answers.error);
  EXPECT_EQ(answers.texts, (std::vector<std::string>{"APP_RES#" + std::string(119, 'a') + "|0|1",
                                                     "APP_RES#" + std::string(120, 'b') + "|0|1"}));
}

TEST(BuildAnswers, TakeWhatRunsHereFromTheLocalCountsNotFromTheCensus) {
  Here here;
  here.Runs("Calc", 2);
  here.Runs("Mail", 1);
  // The census lost Calc's own record, and Mail altogether; it holds Edit for this machine, which
  // the local counts no longer have, and spells Calc as a peer did first.
  here.census.Reset();
  Set(here.census, "Edit", kLocalIp, 1);
  Set(here.census, "CALC", "10.0.0.7", 3);
  // Calc's count of 2 comes from the local table, while its spelling comes from the census entry.
  // Edit is left out even though the census files it under this machine.
  EXPECT_EQ(here.Answers(AnswerKind::kAppRes).texts, std::vector<std::string>{"APP_RES#CALC|0|2#Mail|0|1"});
  // The totals as the census has them, never below what runs here.
  EXPECT_EQ(here.Answers(AnswerKind::kAppResSummary).texts,
            std::vector<std::string>{"APP_RES_SUMMARY#CALC|0|3#Mail|0|1"});
  // The goodbye also takes down the record the peers may still hold for Edit.
  EXPECT_EQ(here.Answers(AnswerKind::kMachineDown).texts,
            std::vector<std::string>{"APP_RES#Edit|0|0#CALC|0|0#Mail|0|0"});
}

// With a null local table nothing counts as running here. Only the machine-down kind still
// produces a text, built from the census record under kLocalIp.
TEST(BuildAnswers, WithoutLocalCountsNothingRunsHere) {
  RunningApps census;
  Set(census, "Calc", kLocalIp, 2);
  EXPECT_TRUE(BuildAnswers(census, kLocalIp, nullptr, AnswerKind::kAppRes).texts.empty());
  EXPECT_TRUE(BuildAnswers(census, kLocalIp, nullptr, AnswerKind::kAppResSummary).texts.empty());
  // Peers still hear the record they hold go to 0.
  EXPECT_EQ(BuildAnswers(census, kLocalIp, nullptr, AnswerKind::kMachineDown).texts,
            std::vector<std::string>{"APP_RES#Calc|0|0"});
}

class SplitAnswerTest : public testing::TestWithParam<AnswerKind> {};

TEST_P(SplitAnswerTest, ManyApplicationsGoOutInWholeRecordsInOrderAndRebuildTheCensusElsewhere) {
  Here sender;
  std::vector<std::string> expected;
  // Each Application%03d runs i here and 1 on a peer. The expected figure is therefore i for
  // APP_RES, i + 1 for the summary's census total, and 0 for machine down. A hundred such records
  // cannot share one text.
  for (int i = 1; i <= 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "Application%03d", i);
    sender.Runs(name, i);
    Set(sender.census, name, "10.0.0.7", 1);
    int32_t count = GetParam() == AnswerKind::kAppRes          ? i
                    : GetParam() == AnswerKind::kAppResSummary ? i + 1
                                                               : 0;
    expected.push_back(std::string(name) + "|0|" + std::to_string(count));
  }
  AnswerTexts answers = sender.Answers(GetParam());
  EXPECT_FALSE(answers.error);
  // More than one text shows the split happened. Each text must still fit kMaxMessageLength and
  // begin with its kind's tag.
  ASSERT_GT(answers.texts.size(), 1u);
  const std::string prefix = GetParam() == AnswerKind::kAppResSummary ? "APP_RES_SUMMARY#" : "APP_RES#";
  for (const std::string& text : answers.texts) {
    EXPECT_LE(text.size(), kMaxMessageLength);
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
  }
  EXPECT_EQ(RecordsOf(answers.texts), expected);

  // A receiver that applies the texts one by one learns every record, as from one long answer.
  RunningApps receiver;
  // A stale record of 7 under kLocalIp must be overwritten by the texts. It becomes 1 for APP_RES
  // and the total 2 for a summary, and it falls to 0, with everything else, for machine down.
  Set(receiver, "Application001", kLocalIp, 7);
  for (const std::string& text : answers.texts) {
    auto parsed = ParseDatagram(Crypt(text));
    ASSERT_TRUE(parsed);
    // Summaries are applied with an empty sender, so they set totals instead of filing machine
    // records. The other kinds are filed under kLocalIp as the sender.
    ApplyRecords(receiver, GetParam() == AnswerKind::kAppResSummary ? "" : kLocalIp, parsed->body);
  }
  if (GetParam() == AnswerKind::kMachineDown) {
    EXPECT_EQ(receiver.Count(), 0);
  } else {
    ASSERT_EQ(receiver.Count(), 100);
    // Item(1) and Item(100) are the first and last names: 1 and 100 here, or 2 and 101 as summary
    // totals.
    EXPECT_EQ(receiver.Item(1)->NetCount(), GetParam() == AnswerKind::kAppRes ? 1 : 2);
    EXPECT_EQ(receiver.Item(100)->NetCount(), GetParam() == AnswerKind::kAppRes ? 100 : 101);
  }
}

INSTANTIATE_TEST_SUITE_P(Census, SplitAnswerTest,
                         testing::Values(AnswerKind::kAppRes, AnswerKind::kAppResSummary,
                                         AnswerKind::kMachineDown),
                         [](const testing::TestParamInfo<AnswerKind>& info) { return KindName(info.param); });

// The record that fits no datagram is skipped without ending the answer. Calc and Mail on either
// side of it still go out, and error 5 reports the loss.
TEST(BuildAnswers, LeavesOutOnlyARecordThatFitsNoDatagramAndReportsErrorFive) {
  Here here;
  here.Runs("Calc", 2);
  here.Runs(std::string(244, 'L'), 1);  // "APP_RES#" + 244 + "|0|1" is 256
  here.Runs("Mail", 1);
  AnswerTexts answers = here.Answers(AnswerKind::kAppRes);
  EXPECT_EQ(answers.texts, std::vector<std::string>{"APP_RES#Calc|0|2#Mail|0|1"});
  ASSERT_TRUE(answers.error);
  EXPECT_EQ(answers.error->number, 5);
}

TEST(BuildAnswers, AppliesTheLimitToEachKindsOwnTag) {
  // A name a peer could send in an APP_RES, too long for this machine's summary answer.
  Here here;
  // 240 characters fit APP_RES (8 + 240 + 4 = 252) but not the 16-character "APP_RES_SUMMARY#" tag
  // (16 + 240 + 4 = 260). So the summary has no text and reports error 5.
  const std::string name(240, 'S');
  here.Runs(name, 1);
  AnswerTexts res = here.Answers(AnswerKind::kAppRes);
  EXPECT_FALSE(res.error);
  EXPECT_EQ(res.texts, std::vector<std::string>{"APP_RES#" + name + "|0|1"});
  AnswerTexts summary = here.Answers(AnswerKind::kAppResSummary);
  EXPECT_TRUE(summary.texts.empty());
  ASSERT_TRUE(summary.error);
  EXPECT_EQ(summary.error->number, 5);
}

struct NameCase {
  std::string name;
  bool safe;
};

// Printing the length, not the name, keeps long names and the embedded NUL out of failure output.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name.size() << " characters"; }

class WireSafeNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(WireSafeNameTest, AcceptsOnlyNamesThatTravelInEveryMessage) {
  const NameCase& c = GetParam();
  EXPECT_EQ(IsWireSafeAppName(c.name), c.safe) << c.name.size() << " characters";
  // A name judged unsafe is only expected to be refused; only safe names go on to the message
  // checks.
  if (!c.safe) return;
  // Whatever figure and count it travels with, every message of the name can be scrambled.
  EXPECT_NO_THROW(Crypt(BuildAppInf(BuildRecord(c.name, kMin, kMin))));
  Here here;
  here.Runs(c.name, 1);
  // The widest total a summary answer can carry (no total below the local count goes out).
  here.census.Item(c.name)->SetValue("", std::numeric_limits<int32_t>::max());
  // Each of the three kinds must come out as a single text with no error, and Crypt must not throw
  // on it.
  for (AnswerKind kind : {AnswerKind::kAppRes, AnswerKind::kAppResSummary, AnswerKind::kMachineDown}) {
    AnswerTexts answers = here.Answers(kind);
    EXPECT_FALSE(answers.error);
    ASSERT_EQ(answers.texts.size(), 1u);
    EXPECT_NO_THROW(Crypt(answers.texts[0]));
  }
}

// 223 characters is the longest name accepted and 224 the first refused. '#' and '|', the record
// and field separators, make a name unsafe. An empty name passes, and so does one with an embedded
// NUL, which the s literal keeps.
INSTANTIATE_TEST_SUITE_P(Census, WireSafeNameTest,
                         testing::Values(NameCase{"Calc", true}, NameCase{"", true},
                                         NameCase{std::string(223, 'n'), true},
                                         NameCase{std::string(224, 'n'), false}, NameCase{"Ca#lc", false},
                                         NameCase{"Ca|lc", false}, NameCase{"#", false},
                                         NameCase{"Ca\0lc"s, true}),
                         [](const testing::TestParamInfo<NameCase>& info) {
                           // Test names are built from the index and the length, because gtest
                           // names may hold only letters, digits and underscores, and these app
                           // names do not.
                           return "Case" + std::to_string(info.index) + "Of" +
                                  std::to_string(info.param.name.size()) + "Characters";
                         });

}  // namespace
}  // namespace vendrake
