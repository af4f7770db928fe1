// What a running manager does with each kind of received message, from another machine and from
// itself: the answers it sends, the census it keeps, the counters and the countdown.
#include <array>

#include "census/protocol.h"
#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";

// The counters in the window's order; the fourth is the countdown shown.
std::array<int, 7> Counters(const NetworkManager& manager) {
  const NetworkCounters& c = manager.Counters();
  return {static_cast<int>(c.requestsSent),     static_cast<int>(c.requestsAnswered),
          static_cast<int>(c.changesSent),      c.countdownShown,
          static_cast<int>(c.requestsReceived), static_cast<int>(c.answersReceived),
          static_cast<int>(c.changesReceived)};
}

struct Received {
  const char* name;
  const char* from;
  std::string text;
  std::vector<std::string> answers;  // what the manager sends in reply
  std::string census;                // its census once every datagram is handled
  std::array<int, 7> counted = {};   // what the counters went up by (the fourth is the countdown)
  int32_t countdown;
  std::string error = {};  // the RCV-ERROR entry, if any
  bool traced = true;
};

// The manager runs with Calc 2 on this machine and Edit 1 on the peer; a second has passed since
// its own request, so its countdown stands at 44 and a request now is no collision with its own.
void PrintTo(const Received& c, std::ostream* out) { *out << c.name; }

const Received kReceived[] = {
    {"RequestFromAPeerIsAnsweredThenClearsTheCensusAndWaitsNinetySeconds",
     kPeer,
     "APP_REQ#",
     {"APP_RES#Calc|0|2"},
     "Calc=2[10.0.0.5:2];",
     {0, 1, 0, 0, 1, 1, 0},
     90},
    {"OwnRequestIsAnsweredAndClearsTheCensusButLeavesTheCountdown",
     kSelf,
     "APP_REQ#",
     {"APP_RES#Calc|0|2"},
     "Calc=2[10.0.0.5:2];",
     {0, 1, 0, 0, 1, 1, 0},
     44},
    {"SummaryRequestFromAPeerIsAnsweredWithTheTotalsOfLocalApplications",
     kPeer,
     "APP_REQ_SUMMARY#",
     {"APP_RES_SUMMARY#Calc|0|2"},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];",
     {},
     44},
    {"OwnSummaryRequestIsNotAnswered",
     kSelf,
     "APP_REQ_SUMMARY#",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];",
     {},
     44},
    {"AnswerFromAPeerIsFiledUnderItsAddress",
     kPeer,
     "APP_RES#Edit|3|4#Note|0|1",
     {},
     "Calc=2[10.0.0.5:2];Edit=4[10.0.0.7:4];Note=1[10.0.0.7:1];",
     {0, 0, 0, 0, 0, 1, 0},
     44},
    {"OwnAnswerIsFiledAsTheLocalCountsHaveItNow",
     kSelf,
     "APP_RES#Calc|0|3#Mail|0|1",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];",
     {0, 0, 0, 0, 0, 1, 0},
     44},
    {"AnswerStopsAtARecordWithTwoFields",
     kPeer,
     "APP_RES#Note|5|2#Edit|1",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];Note=2[10.0.0.7:2];",
     {0, 0, 0, 0, 0, 1, 0},
     44},
    {"FieldsAfterTheThirdAreIgnored",
     kPeer,
     "APP_RES#Note|5|2|9",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];Note=2[10.0.0.7:2];",
     {0, 0, 0, 0, 0, 1, 0},
     44},
    {"AnUnreadableCountLeavesAnEmptyRecordAndEndsTheMessage",
     kPeer,
     "APP_RES#Zed|5|x#Note|0|1",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];Zed=0[];",
     {},
     44,
     "RCV-ERROR: 'APP_RES'=> Type mismatch"},
    {"InformationFromAPeerIsFiledAndCounted",
     kPeer,
     "APP_INF#Edit|0|2",
     {},
     "Calc=2[10.0.0.5:2];Edit=2[10.0.0.7:2];",
     {0, 0, 0, 0, 0, 0, 1},
     44},
    {"ATagInLowerCaseIsHandledAsItsKind",
     kPeer,
     "app_inf#Edit|0|3",
     {},
     "Calc=2[10.0.0.5:2];Edit=3[10.0.0.7:3];",
     {0, 0, 0, 0, 0, 0, 1},
     44},
    {"InformationWithCountZeroFromTheOnlyMachineRemovesTheApplication",
     kPeer,
     "APP_INF#Edit|0|0",
     {},
     "Calc=2[10.0.0.5:2];",
     {0, 0, 0, 0, 0, 0, 1},
     44},
    {"OwnInformationChangesNothingAndIsNotCounted",
     kSelf,
     "APP_INF#Calc|0|9",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];",
     {},
     44},
    {"ASummaryAfterTheStartIsIgnored",
     kPeer,
     "APP_RES_SUMMARY#Calc|0|40",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];",
     {},
     44},
    {"AnUnknownTagIsTracedAndDropped",
     kPeer,
     "APP_FOO#Calc|0|1",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];",
     {},
     44},
    {"TextWithoutHashIsDroppedWithoutATrace",
     kPeer,
     "APP_REQ",
     {},
     "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];",
     {},
     44,
     "",
     false},
};

class ReceiveTest : public NetMgrTest, public ::testing::WithParamInterface<Received> {};

TEST_P(ReceiveTest, IsHandledAsItsKindSays) {
  const Received& c = GetParam();
  Host& a = AddHost(kSelf);
  Start(a);
  a.manager.CloseRound();
  a.manager.OnTick();
  a.RunsHere("Calc", 2);
  Put(a.census, "Edit", kPeer, 1);
  lan.ClearSent();
  std::array<int, 7> before = Counters(a.manager);
  size_t traced = TraceCount();

  lan.InjectText(c.from, c.text);
  lan.Drain();
  a.manager.CloseRound();  // a request's answers take the census's place when its round closes

  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAreArray(c.answers));
  EXPECT_EQ(Dump(a.census), c.census);
  std::array<int, 7> counted = Counters(a.manager);
  for (int i : {0, 1, 2, 4, 5, 6}) EXPECT_EQ(counted[i] - before[i], c.counted[i]) << "counter " << i;
  EXPECT_EQ(a.manager.RequestCountdown(), c.countdown);

  std::vector<TraceLine> lines = TraceFrom(traced);
  if (!c.traced) {
    EXPECT_THAT(lines, IsEmpty());
    return;
  }
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].source, c.from);
  EXPECT_EQ(lines[0].text, " ->" + c.text);
  std::vector<std::string> errors;
  for (const TraceLine& line : lines)
    if (line.level == 1) errors.push_back(line.text + " @" + line.source);
  if (c.error.empty())
    EXPECT_THAT(errors, IsEmpty());
  else
    EXPECT_THAT(errors, ElementsAre(c.error + " @" + c.from));
}

INSTANTIATE_TEST_SUITE_P(EveryKind, ReceiveTest, ::testing::ValuesIn(kReceived),
                         [](const auto& info) { return std::string(info.param.name); });

using ReceiveRulesTest = NetMgrTest;

TEST_F(ReceiveRulesTest, ARequestOnAMachineWithoutLocalRecordsSendsNothingAndStillCounts) {
  Host& a = AddHost(kSelf);
  Start(a);
  Put(a.census, "Edit", kPeer, 1);
  lan.ClearSent();

  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  a.manager.CloseRound();
  EXPECT_THAT(lan.TextsFrom(kSelf), IsEmpty());
  EXPECT_EQ(Dump(a.census), "");
  EXPECT_EQ(a.manager.Counters().requestsAnswered, 2);
  EXPECT_EQ(a.manager.Counters().requestsReceived, 2);
}

TEST_F(ReceiveRulesTest, ThreeRequestsReceivedShowThreeInBothRequestCounters) {
  Host& a = AddHost(kSelf);
  Start(a);  // its own request is the first
  lan.InjectText(kPeer, "APP_REQ#");
  lan.InjectText("10.0.0.8", "APP_REQ#");
  lan.Drain();
  EXPECT_EQ(a.manager.Counters().requestsReceived, 3);
  EXPECT_EQ(a.manager.Counters().requestsAnswered, 3);
}

TEST_F(ReceiveRulesTest, APeerRequestMovesARunningCountdownToNinetyAndTheOwnOneLeavesIt) {
  Host& a = AddHost(kSelf);
  Start(a);
  for (int i = 0; i < 35; ++i) a.manager.OnTick();
  ASSERT_EQ(a.manager.RequestCountdown(), 10);

  lan.InjectText(kSelf, "APP_REQ#");
  lan.Drain();
  EXPECT_EQ(a.manager.RequestCountdown(), 10);
  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  EXPECT_EQ(a.manager.RequestCountdown(), 90);
}

TEST_F(ReceiveRulesTest, ACensusUpdateRedrawsTheWindowOnlyWhenItIsVisibleAndNotMinimised) {
  WriteRegistry("", "dword:00000001");
  Host& a = AddHost(kSelf, FakeViewFactory(view));
  Start(a);
  ASSERT_TRUE(view.shown);

  struct Case {
    bool shown, minimised;
    int redraws;
  };
  for (const Case& c : {Case{true, false, 1}, Case{true, true, 0}, Case{false, false, 0}}) {
    view.shown = c.shown;
    view.minimised = c.minimised;
    int before = view.showInfoCalls;
    lan.InjectText(kPeer, "APP_INF#Edit|0|1");
    lan.Drain();
    EXPECT_EQ(view.showInfoCalls - before, c.redraws) << c.shown << c.minimised;
  }
  // The counters reach the window whether it is seen or not.
  EXPECT_EQ(view.counters.changesReceived, 3);
}

// A change as one line: application@machine old->new (net total).
std::vector<std::string> ChangeLines(const std::vector<CountChange>& changes) {
  std::vector<std::string> lines;
  for (const CountChange& c : changes)
    lines.push_back(c.application + "@" + c.machine + " " + std::to_string(c.oldCount) + "->" +
                    std::to_string(c.newCount) + " (" + std::to_string(c.netCount) + ")");
  return lines;
}

TEST_F(ReceiveRulesTest, TheCountChangesOfOneDatagramAreReportedTogetherAndNothingElseIs) {
  Host& a = AddHost(kSelf);
  Start(a);
  a.changes.clear();
  int batches = a.changed;

  lan.InjectText(kPeer, "APP_INF#Edit|0|1#Calc|0|2");
  lan.Drain();
  EXPECT_EQ(a.changed, batches + 1);
  EXPECT_THAT(ChangeLines(a.changes), ElementsAre("Edit@10.0.0.7 0->1 (1)", "Calc@10.0.0.7 0->2 (2)"));

  // The same counts again, a tick of the countdown, a datagram that is no census message and one
  // that fails: the census does not change, and nobody is told.
  batches = a.changed;
  lan.InjectText(kPeer, "APP_INF#Edit|0|1");
  lan.Inject(kPeer, "xyz");  // descrambles to text without "#"
  lan.InjectText(kPeer, "APP_INF#Calc|0|x");
  lan.Drain();
  a.manager.OnTick();
  EXPECT_EQ(a.changed, batches);

  // A record that ends the census's count of an application, after one that fails: what changed
  // before the failure is reported.
  a.changes.clear();
  lan.InjectText(kPeer, "APP_INF#Edit|0|0#Calc|0|x");
  lan.Drain();
  EXPECT_EQ(a.changed, batches + 1);
  EXPECT_THAT(ChangeLines(a.changes), ElementsAre("Edit@10.0.0.7 1->0 (0)"));
}

TEST_F(ReceiveRulesTest, ARoundThatReplacesTheCensusReportsWhatItTookOutInOneBatch) {
  Host& a = AddHost(kSelf);
  Start(a);
  lan.InjectText(kPeer, "APP_INF#Edit|0|1#Calc|0|2");
  lan.InjectText("10.0.0.8", "APP_INF#Calc|0|1");
  lan.Drain();
  lan.InjectText(kPeer, "APP_REQ#");
  lan.InjectText(kPeer, "APP_RES#Calc|0|2");
  lan.Drain();
  a.changes.clear();
  const int batches = a.changed;

  a.manager.CloseRound();
  EXPECT_EQ(a.changed, batches + 1);
  // 10.0.0.8 did not answer, and nobody runs Edit any more.
  EXPECT_THAT(ChangeLines(a.changes), ElementsAre("Calc@10.0.0.8 1->0 (2)", "Edit@10.0.0.7 1->0 (0)"));
  EXPECT_EQ(Dump(a.census), "Calc=2[10.0.0.7:2];");
}

TEST_F(ReceiveRulesTest, TheDummyOfAStartingPeerIsDroppedByEveryone) {
  Host& a = AddHost(kSelf);
  Start(a);
  size_t traced = TraceCount();
  std::array<int, 7> before = Counters(a.manager);
  lan.Inject(kPeer, std::string(kDummyDatagram));
  lan.Drain();
  EXPECT_EQ(TraceCount(), traced);
  EXPECT_EQ(Counters(a.manager), before);
}

}  // namespace
}  // namespace vendrake::netmgr_test
