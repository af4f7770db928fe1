// What a hostile or unlucky LAN cannot do to the census any more: take this machine's own counts
// (a forged negative count, a lost echo of its own answer), grow the census without bound, fill
// the trace log, or be heard at all when ALLOWED_PEERS leaves it out.
#include <QCoreApplication>
#include <algorithm>
#include <string>
#include <vector>

#include "census/protocol.h"
#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";
constexpr const char* kStranger = "10.0.0.9";

class GuardTest : public NetMgrTest {
 protected:
  // The level-1 lines from the index on, as "text @source".
  std::vector<std::string> ErrorLines(size_t from = 0) const {
    std::vector<std::string> lines;
    for (const TraceLine& line : TraceFrom(from))
      if (line.level == 1) lines.push_back(line.text + " @" + line.source);
    return lines;
  }
  // The peers' request cycle: the peer's countdown runs out, its request goes out, all answer.
  // The seconds until peer's countdown sends its request pass on every machine.
  void PeerRequestCycle(Host& peer) {
    auto tick = [&] {
      for (const auto& host : hosts) host->manager.OnTick();
    };
    while (peer.manager.RequestCountdown() > 1) tick();
    tick();
    lan.Drain();
  }
};

TEST_F(GuardTest, AForgedNegativeCountTakesNoApplicationOutOfAnyCensus) {
  Host& a = AddHost(kSelf);
  Host& b = AddHost(kPeer);
  StartAll();
  a.Refresh("Calc", 2);
  b.Refresh("Calc", 1);
  lan.Drain();
  size_t traced = TraceCount();

  lan.InjectText(kStranger, "APP_INF#Calc|0|-2147483648");
  lan.Drain();
  for (Host* host : {&a, &b}) {
    ASSERT_NE(host->census.Item("Calc"), nullptr) << host->ip;
    EXPECT_EQ(host->census.Item("Calc")->NetCount(), 3) << host->ip;
  }
  std::string error = "RCV-ERROR: 'APP_INF'=> Invalid procedure call or argument (a negative count) @";
  EXPECT_THAT(ErrorLines(traced), ElementsAre(error + kStranger, error + kStranger));

  // Nor does the next request cycle lose it, nor a later start count wrong.
  PeerRequestCycle(b);
  EXPECT_EQ(a.census.Item("Calc")->NetCount(), 3);
  EXPECT_EQ(b.census.Item("Calc")->NetCount(), 3);
  a.Refresh("Calc", 3);
  lan.Drain();
  EXPECT_EQ(b.census.Item("Calc")->NetCount(), 4);
}

TEST_F(GuardTest, ALostEchoOfTheOwnAnswerLeavesTheOwnCountsInEveryCensus) {
  Host& a = AddHost(kSelf);
  Host& b = AddHost(kPeer);
  StartAll();
  a.Refresh("Calc", 2);
  a.Refresh("Mail", 1);
  b.Refresh("Edit", 1);
  lan.Drain();
  const std::string expected = "Calc=2[10.0.0.5:2];Mail=1[10.0.0.5:1];Edit=1[10.0.0.7:1];";
  ASSERT_EQ(Dump(a.census), expected);

  // From now on nothing a sends comes back to it: its receive buffer is full.
  lan.loseEchoOf.insert(kSelf);
  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  EXPECT_EQ(Dump(a.census), expected);
  EXPECT_EQ(a.manager.Counters().answersReceived, 1)
      << "only the peer's answer; a's own must not have come back";
  // At the next cycles peers still hear a's counts, since a answers from its life list.
  PeerRequestCycle(b);
  PeerRequestCycle(b);
  EXPECT_EQ(Dump(a.census), "Calc=2[10.0.0.5:2];Mail=1[10.0.0.5:1];Edit=1[10.0.0.7:1];");
  EXPECT_EQ(Dump(b.census), "Edit=1[10.0.0.7:1];Calc=2[10.0.0.5:2];Mail=1[10.0.0.5:1];");
}

TEST_F(GuardTest, AnAnswerSentAfterTheLocalCountChangedFilesTheNewCountWhenItComesBack) {
  Host& a = AddHost(kSelf);
  Start(a);
  a.Refresh("Calc", 2);
  lan.Drain();
  // The request is answered with 2; before the echo is handled a client ends.
  lan.InjectText(kPeer, "APP_REQ#");
  QCoreApplication::processEvents();  // the request only: the echo is queued behind it
  a.local.Set("Calc", 1);
  a.manager.RefreshAppInfo("Calc", 0, 1);
  lan.Drain();
  EXPECT_EQ(Dump(a.census), "Calc=1[10.0.0.5:1];");
}

TEST_F(GuardTest, AFloodOfNamesStopsAtTheBoundsAndWritesAFewLines) {
  WriteRegistry("", "", {"\"CENSUS_MAX_APPLICATIONS\"=dword:00000032"});  // 50
  Host& a = AddHost(kSelf);
  Start(a);
  a.Refresh("Calc", 1);
  lan.Drain();
  ASSERT_EQ(a.manager.Bounds().applications, 50);
  size_t traced = TraceCount();

  for (int i = 0; i < 1000; ++i) lan.InjectText(kStranger, "APP_INF#Flood" + std::to_string(i) + "|0|1");
  lan.Drain();
  EXPECT_EQ(a.census.Count(), 50);
  EXPECT_EQ(a.manager.DroppedOverBounds(), 951);
  ASSERT_NE(a.census.Item("Calc"), nullptr);
  std::vector<std::string> lines = ErrorLines(traced);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[0],
      "RCV-DROP: 'APP_INF'=> 1 record(s) over the census bounds (50 applications, 1024 machines for each, "
      "65536 in all); 1 dropped so far @10.0.0.9");
  EXPECT_THAT(lines[4], HasSubstr("; 5 dropped so far @10.0.0.9"));

  // This machine's own applications still go in, over the bound.
  a.Refresh("Late", 1);
  EXPECT_EQ(a.census.Count(), 51);
  // A minute on, the lines held back are told in one.
  traced = TraceCount();
  for (int tick = 0; tick < 60; ++tick) a.manager.OnTick();
  EXPECT_THAT(
      ErrorLines(traced),
      ElementsAre("RCV-DROP 'APP_INF' over the census bounds: suppressed 946 more like it @10.0.0.9"));
  // A request's round clears the flood; the own counts are filed again from the local counts.
  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  a.manager.CloseRound();
  EXPECT_EQ(Dump(a.census), "Calc=1[10.0.0.5:1];Late=1[10.0.0.5:1];");
}

TEST_F(GuardTest, RepeatedErrorLinesOfOneSenderAreHeldBackPerKindAndToldAtTheStop) {
  Host& a = AddHost(kSelf);
  Start(a);
  size_t traced = TraceCount();
  for (int i = 0; i < 300; ++i) lan.InjectText(kStranger, "APP_INF#Edit|0|x");
  for (int i = 0; i < 300; ++i) lan.InjectText(kStranger, "APP_RES#Edit|0|2147483648");
  for (int i = 0; i < 2; ++i) lan.InjectText(kPeer, "APP_INF#Edit|0|x");
  lan.Drain();
  std::vector<std::string> lines = ErrorLines(traced);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "RCV-ERROR: 'APP_INF'=> Type mismatch @10.0.0.9"), 5);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "RCV-ERROR: 'APP_RES'=> Overflow @10.0.0.9"), 5);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "RCV-ERROR: 'APP_INF'=> Type mismatch @10.0.0.7"), 2);
  EXPECT_EQ(lines.size(), 12u);

  traced = TraceCount();
  a.manager.Terminate();
  EXPECT_THAT(ErrorLines(traced),
              ElementsAre("RCV-ERROR 'APP_INF' error 13: suppressed 295 more like it @10.0.0.9",
                          "RCV-ERROR 'APP_RES' error 6: suppressed 295 more like it @10.0.0.9"));
}

TEST_F(GuardTest, AllowedPeersAloneAreHeardAndTheRestAreDroppedAndCounted) {
  WriteRegistry("", "", {"\"ALLOWED_PEERS\"=\"10.0.1.0/24, 10.0.0.7 10.0.0.300 10.0.0.5/40\""});
  Host& a = AddHost(kSelf);
  Host& b = AddHost(kPeer);
  Start(a);
  EXPECT_THAT(ErrorLines(),
              ElementsAre("ALLOWED_PEERS: '10.0.0.300' is neither an address nor a network; left out @",
                          "ALLOWED_PEERS: '10.0.0.5/40' is neither an address nor a network; left out @"));
  // b starts without a list: it hears everyone.
  WriteRegistry();
  Start(b);
  a.Refresh("Calc", 1);
  b.Refresh("Calc", 2);
  lan.InjectText("10.0.1.77", "APP_INF#Calc|0|4");
  lan.Drain();
  size_t traced = TraceCount();
  for (int i = 0; i < 10; ++i) lan.InjectText(kStranger, "APP_INF#Calc|0|" + std::to_string(i + 1));
  lan.Drain();

  // Its own messages, the peer's and the listed network's count; the stranger's do not.
  EXPECT_EQ(Dump(a.census), "Calc=7[10.0.0.5:1,10.0.0.7:2,10.0.1.77:4];");
  EXPECT_EQ(Dump(b.census), "Calc=17[10.0.0.7:2,10.0.0.5:1,10.0.1.77:4,10.0.0.9:10];");
  EXPECT_EQ(a.manager.DroppedNotAllowed(), 10);
  EXPECT_EQ(b.manager.DroppedNotAllowed(), 0);
  std::vector<std::string> lines = ErrorLines(traced);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "RCV-DROP: sender not in ALLOWED_PEERS; 1 datagram(s) dropped so far @10.0.0.9");

  lan.InjectText(kStranger, "APP_REQ#");
  lan.Drain();
  EXPECT_EQ(a.manager.Counters().requestsReceived, 2) << "the stranger's request must not count";
  EXPECT_EQ(b.manager.Counters().requestsReceived, 2);
  EXPECT_EQ(a.manager.DroppedNotAllowed(), 11);
}

TEST_F(GuardTest, AnAllowListThatReadsAsNothingTakesOnlyThisMachine) {
  WriteRegistry("", "", {"\"ALLOWED_PEERS\"=\"everyone\""});
  Host& a = AddHost(kSelf);
  Start(a);
  a.Refresh("Calc", 1);
  lan.InjectText(kPeer, "APP_INF#Calc|0|4");
  lan.Drain();
  EXPECT_EQ(Dump(a.census), "Calc=1[10.0.0.5:1];");
  EXPECT_EQ(a.manager.DroppedNotAllowed(), 1);
  EXPECT_THAT(
      TraceTexts(1, ""),
      Contains("ALLOWED_PEERS holds no address that reads: only this machine's own datagrams are taken"));
  EXPECT_EQ(a.manager.Counters().requestsReceived, 1);  // its own request was heard
}

}  // namespace
}  // namespace vendrake::netmgr_test
