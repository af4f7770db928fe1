// A host that keeps asking: requests that come every second, from one source or from many made-up
// ones, neither hold a round open (a machine that died leaves the census when the next round
// closes) nor make every machine answer each of them; the machines still answer every round of
// every peer, and the requests of the usual course get every copy they got before.
#include <string>
#include <vector>

#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::HasSubstr;

// A made-up source for every request: nobody asked last, so each is a new requester.
std::string Forged(int i) { return "10.0.0." + std::to_string(100 + i % 50); }

// First copies of answers from ip on the LAN: the later copies wait for the manager's second,
// which in these tests never passes by itself.
int AnswersFrom(FakeLan& lan, const std::string& ip) {
  int answers = 0;
  for (const std::string& text : lan.TextsFrom(ip)) answers += text.rfind("APP_RES#", 0) == 0;
  return answers;
}

class StormTest : public NetMgrTest {
 protected:
  // Three machines, each running its own application, every census whole and no round open.
  void ThreeMachines() {
    a = &AddHost("10.0.0.1");
    b = &AddHost("10.0.0.2");
    c = &AddHost("10.0.0.3");
    StartAll();
    a->Refresh("Calc", 1);
    b->Refresh("Edit", 2);
    c->Refresh("Note", 3);
    lan.Drain();
    // The starts' rounds close, and the copies the starts took come back.
    for (int second = 0; second < 5; ++second) Tick();
    ASSERT_EQ(Dump(a->census), "Calc=1[10.0.0.1:1];Edit=2[10.0.0.2:2];Note=3[10.0.0.3:3];");
  }
  void Tick() {
    for (const auto& h : hosts) h->manager.OnTick();
  }

  Host* a = nullptr;
  Host* b = nullptr;
  Host* c = nullptr;
};

TEST_F(StormTest, ARoundClosesByItsFourthTickWhateverRequestsKeepComing) {
  Host& h = AddHost("10.0.0.1");
  Start(h);
  h.manager.CloseRound();
  for (int second = 0; second < 12; ++second) {
    lan.InjectText(Forged(second), "APP_REQ#");
    lan.Drain();
    EXPECT_TRUE(h.manager.RoundOpen()) << second;
    h.manager.OnTick();
    // Opened by the request of second 0, 4, 8, ...: closed by the fourth tick since.
    EXPECT_EQ(h.manager.RoundOpen(), second % 4 != 3) << second;
  }
}

TEST_F(StormTest, AMachineThatDiedIsForgottenWhileARequestArrivesEverySecond) {
  ThreeMachines();
  hosts.erase(hosts.begin() + 2);  // c dies without a word
  int forgottenAfter = -1;
  for (int second = 0; second < 60; ++second) {
    lan.InjectText(Forged(second), "APP_REQ#");
    lan.Drain();
    Tick();
    // The living machines answer every round: neither ever leaves the other's census.
    EXPECT_EQ(a->census.Item("Edit") ? a->census.Item("Edit")->NetCount() : 0, 2) << second;
    EXPECT_EQ(b->census.Item("Calc") ? b->census.Item("Calc")->NetCount() : 0, 1) << second;
    if (forgottenAfter < 0 && !a->census.Item("Note") && !b->census.Item("Note")) forgottenAfter = second + 1;
  }
  // The round open when it died, and the next one: eight seconds at most.
  EXPECT_GE(forgottenAfter, 1);
  EXPECT_LE(forgottenAfter, 8);
  EXPECT_EQ(Dump(a->census), "Calc=1[10.0.0.1:1];Edit=2[10.0.0.2:2];");
}

TEST_F(StormTest, RequestsFromManySourcesDrawAtMostTwoCopiesASecondAfterTheStore) {
  ThreeMachines();
  const int32_t stored = a->manager.AnswerCopiesLeft();
  ASSERT_EQ(stored, 9);
  lan.ClearSent();
  const int64_t answeredBefore = a->manager.Counters().requestsAnswered;
  const int64_t heardBefore = a->manager.Counters().requestsReceived;
  // Ten requests a second for twenty seconds, each from a source that did not ask last.
  int requests = 0;
  for (int second = 0; second < 20; ++second) {
    for (int i = 0; i < 10; ++i) lan.InjectText(Forged(requests++), "APP_REQ#");
    lan.Drain();
    Tick();
  }
  // The store answers three of them with three copies each; then every tick's two copies answer
  // one request (the last tick's are left). Before, every request drew three copies: 600.
  const int answered = 3 + 19;
  EXPECT_EQ(AnswersFrom(lan, "10.0.0.1"), answered);
  EXPECT_EQ(a->manager.Counters().requestsAnswered - answeredBefore, answered);
  EXPECT_EQ(a->manager.RequestsNotAnswered(), requests - answered);
  EXPECT_EQ(a->manager.AnswerCopiesLeft(), 2);
  EXPECT_EQ(a->manager.Counters().requestsReceived - heardBefore, requests);  // every one heard
  // Told five times in the minute, whatever the sources, not once per request.
  int lines = 0;
  for (const std::string& text : TraceTexts(1, "10.0.0.1"))
    lines += text.rfind("RCV-LIMIT: 'APP_REQ'=> not answered", 0) == 0;
  EXPECT_EQ(lines, 5);
}

TEST_F(StormTest, TheRequestsOfTheUsualCourseGetEveryCopyTheyGotBefore) {
  ThreeMachines();
  for (int second = 0; second < 10; ++second) Tick();  // the store is full again
  lan.ClearSent();
  // The cycle's request, a joining machine's and a takeover's within one second: three requests
  // from machines that did not ask last, three copies each.
  for (const char* requester : {"10.0.0.2", "10.0.0.9", "10.0.0.3"}) {
    lan.InjectText(requester, "APP_REQ#");
    lan.Drain();
  }
  EXPECT_EQ(AnswersFrom(lan, "10.0.0.1"), 3);
  EXPECT_EQ(a->manager.AnswerCopiesLeft(), 0);
  EXPECT_EQ(a->manager.RequestsNotAnswered(), 0);
  // A machine that asks every 45 seconds gets its two copies every time.
  for (int cycle = 0; cycle < 3; ++cycle) {
    for (int second = 0; second < 45; ++second) Tick();
    lan.InjectText("10.0.0.3", "APP_REQ#");
    lan.Drain();
    EXPECT_EQ(a->manager.AnswerCopiesLeft(), 9 - 2) << cycle;
  }
  EXPECT_EQ(a->manager.RequestsNotAnswered(), 0);
  EXPECT_THAT(TraceTexts(1), ::testing::Not(::testing::Contains(HasSubstr("RCV-LIMIT"))));
}

}  // namespace
}  // namespace vendrake::netmgr_test
