// Datagrams from a broken or hostile peer: each is dropped or traced, the manager keeps serving,
// and the census keeps what it held beyond what the message rules themselves change.
#include <random>

#include "census/protocol.h"
#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";
constexpr const char* kHeld = "Calc=2[10.0.0.5:2];Edit=1[10.0.0.7:1];";

std::string Scrambled(const std::string& text) { return Crypt(text); }

struct BadDatagram {
  const char* name;
  std::string bytes;       // as they arrive
  std::string census;      // afterwards
  std::string error = {};  // the RCV-ERROR entry, if any
  bool traced = true;      // the arrival is traced
};

void PrintTo(const BadDatagram& c, std::ostream* out) { *out << c.name; }

const std::string kNul("\0", 1);

const BadDatagram kBad[] = {
    {"Empty", "", kHeld, "", false},
    {"SixtyFourKibibytes", std::string(65536, 'A'), kHeld,
     "RCV-ERROR: ''=> Invalid procedure call or argument", false},
    {"OneByteTooLongToDescramble", Scrambled(std::string(255, 'x')) + "x", kHeld,
     "RCV-ERROR: ''=> Invalid procedure call or argument", false},
    {"NulBytesOnly", std::string(8, '\0'), kHeld, "", false},
    {"NulInAName", Scrambled("APP_INF#Ed" + kNul + "it|0|1"),
     std::string(kHeld) + "Ed" + kNul + "it=1[10.0.0.7:1];"},
    {"NulInACount", Scrambled("APP_INF#Edit|0|1" + kNul), kHeld, "RCV-ERROR: 'APP_INF'=> Type mismatch"},
    {"AnswerTagWithoutRecords", Scrambled("APP_RES#"), kHeld},
    {"InformationTagWithoutRecords", Scrambled("APP_INF#"), kHeld},
    {"SummaryTagWithoutRecords", Scrambled("APP_RES_SUMMARY#"), kHeld},
    {"OnlySeparators", Scrambled("APP_RES####||#|"), kHeld},
    {"CountBeyondThirtyTwoBits", Scrambled("APP_INF#Edit|0|2147483648"), kHeld,
     "RCV-ERROR: 'APP_INF'=> Overflow"},
    {"FigureBeyondThirtyTwoBits", Scrambled("APP_INF#Edit|99999999999999999999|1"), kHeld,
     "RCV-ERROR: 'APP_INF'=> Overflow"},
    // A count that no machine runs is dropped before it reaches a total: no line for the machine.
    {"CountNoMachineRuns", Scrambled("APP_RES#Calc|0|2147483647"), kHeld,
     "RCV-ERROR: 'APP_RES'=> Invalid procedure call or argument (a count over 100000)"},
    {"CountNoMachineRunsAfterOneThatIsTaken", Scrambled("APP_RES#Edit|0|3#Calc|0|100001"),
     "Calc=2[10.0.0.5:2];Edit=3[10.0.0.7:3];",
     "RCV-ERROR: 'APP_RES'=> Invalid procedure call or argument (a count over 100000)"},
    {"LongestMessageThatFits", Scrambled("APP_INF#" + std::string(243, 'L') + "|0|1"),
     std::string(kHeld) + std::string(243, 'L') + "=1[10.0.0.7:1];"},
};

class BadInputTest : public NetMgrTest, public ::testing::WithParamInterface<BadDatagram> {
 protected:
  Host& Running() {
    Host& a = AddHost(kSelf);
    Start(a);
    a.manager.OnTick();  // a request from now on is no collision with the start's own
    a.RunsHere("Calc", 2);
    Put(a.census, "Edit", kPeer, 1);
    lan.ClearSent();
    return a;
  }
  std::vector<std::string> Errors(size_t from) const {
    std::vector<std::string> errors;
    for (const TraceLine& line : TraceFrom(from))
      if (line.level == 1) errors.push_back(line.text + " @" + line.source);
    return errors;
  }
};

TEST_P(BadInputTest, IsDroppedOrTracedAndTheManagerGoesOn) {
  const BadDatagram& c = GetParam();
  Host& a = Running();
  size_t traced = TraceCount();

  lan.Inject(kPeer, c.bytes);
  lan.Drain();
  EXPECT_EQ(Dump(a.census), c.census);
  if (c.error.empty())
    EXPECT_THAT(Errors(traced), IsEmpty());
  else
    EXPECT_THAT(Errors(traced), ElementsAre(c.error + " @" + kPeer));
  bool arrivalTraced = false;
  for (const TraceLine& line : TraceFrom(traced)) arrivalTraced |= line.text.rfind(" ->", 0) == 0;
  EXPECT_EQ(arrivalTraced, c.traced);
  EXPECT_THAT(lan.Sent(), IsEmpty());

  lan.InjectText("10.0.0.8", "APP_INF#Note|0|1");
  lan.Drain();
  EXPECT_NE(a.census.Item("Note"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(FromAPeer, BadInputTest, ::testing::ValuesIn(kBad),
                         [](const auto& info) { return std::string(info.param.name); });

using HostileInputTest = BadInputTest;

TEST_F(HostileInputTest, RandomBytesNeverStopTheManagerNorTakeWhatItHolds) {
  Host& a = Running();
  std::mt19937 random(20240);  // fixed seed: the same datagrams on every run
  std::uniform_int_distribution<int> length(0, 300), byte(0, 255);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(static_cast<size_t>(length(random)), '\0');
    for (char& b : bytes) b = static_cast<char>(byte(random));
    lan.Inject(kPeer, bytes);
  }
  lan.Drain();
  ASSERT_NE(a.census.Item("Calc"), nullptr);
  ASSERT_NE(a.census.Item("Edit"), nullptr);
  EXPECT_EQ(a.census.Item("Calc")->Machines().Item(kSelf)->appCount, 2);
  EXPECT_EQ(a.census.Item("Edit")->NetCount(), 1);
  lan.InjectText(kPeer, "APP_INF#Edit|0|4");
  lan.Drain();
  EXPECT_EQ(a.census.Item("Edit")->NetCount(), 4);
}

TEST_F(HostileInputTest, AnAnswerTooLongForOneMessageGoesOutInSeveral) {
  Host& a = Running();
  Host& b = AddHost(kPeer);
  Start(b);
  for (int i = 0; i < 10; ++i)
    a.RunsHere("Application-number-" + std::to_string(i) + std::string(20, 'x'), i + 1);
  lan.ClearSent();

  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  a.manager.CloseRound();
  b.manager.CloseRound();
  std::vector<std::string> answers = lan.TextsFrom(kSelf);
  ASSERT_GE(answers.size(), 2u);
  for (const std::string& text : answers) {
    EXPECT_LE(text.size(), kMaxMessageLength);
    EXPECT_EQ(text.rfind("APP_RES#", 0), 0u);
  }
  EXPECT_EQ(a.manager.Counters().requestsAnswered,
            3);                     // its own, b's and this one, however many messages it took
  EXPECT_EQ(b.census.Count(), 11);  // Calc and the ten
  EXPECT_EQ(Dump(a.census), Dump(b.census));
}

TEST_F(HostileInputTest, ASummaryRecordThatFitsNoMessageIsLeftOutAndTraced) {
  Host& a = Running();
  std::string longName(240, 'S');  // fits APP_INF and APP_RES, not APP_RES_SUMMARY
  a.RunsHere(longName, 1);
  size_t traced = TraceCount();

  lan.InjectText(kPeer, "APP_REQ_SUMMARY#");
  lan.Drain();
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_RES_SUMMARY#Calc|0|2"));
  EXPECT_THAT(Errors(traced),
              ElementsAre("RCV-ERROR: 'APP_REQ_SUMMARY'=> Invalid procedure call or argument @" +
                          std::string(kPeer)));
}

TEST_F(HostileInputTest, AFailedAnswerLeavesTheCensusAndTheReceivedCounterAlone) {
  Host& a = Running();
  a.RunsHere(std::string(250, 'R'), 1);  // fits no APP_RES
  size_t traced = TraceCount();

  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  // What fits still goes out; then the error ends the handling before the census is cleared.
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_RES#Calc|0|2"));
  EXPECT_THAT(Errors(traced), ElementsAre("RCV-ERROR: 'APP_REQ'=> Invalid procedure call or argument @" +
                                          std::string(kPeer)));
  EXPECT_NE(a.census.Item("Edit"), nullptr);
  EXPECT_EQ(a.manager.Counters().requestsReceived, 1);
  EXPECT_EQ(a.manager.Counters().requestsAnswered, 1);
  EXPECT_EQ(a.manager.RequestCountdown(), 90);
}

TEST_F(HostileInputTest, AnAnswerThatCannotBeSentIsTracedWithTheSenderOfTheRequest) {
  Host& a = Running();
  lan.failSendsFrom.insert(kSelf);
  size_t traced = TraceCount();
  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  EXPECT_THAT(Errors(traced), ElementsAre("RCV-ERROR: 'APP_REQ'=> Send failed @" + std::string(kPeer)));
  EXPECT_EQ(Dump(a.census), kHeld);
  EXPECT_EQ(a.manager.Counters().requestsReceived, 1);
}

}  // namespace
}  // namespace vendrake::netmgr_test
