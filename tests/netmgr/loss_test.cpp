// What keeps the census whole when datagrams are lost: answers sent more than once, rounds whose
// answers replace the census in one step, answers to a request that was not heard, the takeover's
// random delay and tie-break, one summary answer per start, and a repeated APP_INF. Nothing of it
// changes a message, so every datagram here is one that peers of the old rules read as before.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <array>

#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";

// The census as Dump gives it, its applications sorted: the order differs between machines.
std::string SortedDump(const RunningApps& census) {
  std::string dump = Dump(census);
  std::vector<std::string> apps;
  for (size_t start = 0, end; start < dump.size(); start = end + 1) {
    end = dump.find(';', start);
    apps.push_back(dump.substr(start, end - start + 1));
  }
  std::sort(apps.begin(), apps.end());
  std::string sorted;
  for (const std::string& app : apps) sorted += app;
  return sorted;
}

int CountOf(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<int>(std::count(texts.begin(), texts.end(), text));
}

class LossTest : public NetMgrTest {
 protected:
  // Lets the event loop run for ms: the delayed sends of managers whose second is short go out.
  void Pump(int ms) {
    QElapsedTimer elapsed;
    elapsed.start();
    while (elapsed.elapsed() < ms) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
      lan.Drain();
    }
  }

  // Three started machines, each running one application of its own, every census whole.
  std::array<Host*, 3> ThreeMachinesEachWithItsOwnApplication() {
    Host& a = AddHost("10.0.0.1");
    Host& b = AddHost("10.0.0.2");
    Host& c = AddHost("10.0.0.3");
    StartAll();
    a.Refresh("Calc", 1);
    b.Refresh("Edit", 2);
    c.Refresh("Note", 3);
    lan.Drain();
    return {&a, &b, &c};
  }
};

// Managers whose second lasts 20 ms: their delayed sends come within a few ms. Their own timer
// ticks as well, so each test stays well inside the 45 ticks before a request of their own.
class ShortLossTest : public LossTest {
 protected:
  Host& FastHost(const std::string& ip) {
    ShortSecond fast("20");
    Host& host = AddHost(ip);
    Start(host);
    return host;
  }
};

TEST_F(ShortLossTest, AnAnswerGoesOutAgainBuiltAfreshAndANewRequesterGetsOneCopyMore) {
  Host& a = FastHost(kSelf);
  a.RunsHere("Calc", 2);
  Pump(60);  // the start's round closes and a few seconds pass
  lan.ClearSent();

  // kPeer did not ask last: a joining or a new requester, three copies.
  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_RES#Calc|0|2"));
  a.RunsHere("Calc", 3);
  Pump(60);
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_RES#Calc|0|2", "APP_RES#Calc|0|3", "APP_RES#Calc|0|3"));
  EXPECT_EQ(a.manager.Counters().requestsAnswered,
            2);  // the start's own request and this one, copies not counted

  // The same requester again: two.
  lan.ClearSent();
  lan.InjectText(kPeer, "APP_REQ#");
  Pump(60);
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_RES#Calc|0|3", "APP_RES#Calc|0|3"));
}

TEST_F(ShortLossTest, AChangedCountGoesOutOnceMoreWithTheCountOfThatMoment) {
  Host& a = FastHost(kSelf);
  Pump(30);
  lan.ClearSent();
  a.Refresh("Calc", 1);
  a.Refresh("Calc", 2);  // within the delay: one repeat carries the count it finds
  Pump(40);
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_INF#Calc|0|1", "APP_INF#Calc|0|2", "APP_INF#Calc|0|2"));
}

TEST_F(ShortLossTest, OnlyTheLastRequesterAnswersASummaryRequestAtOnceAndTheOthersHoldBack) {
  // Started a few seconds apart: each start's request takes the cycle from the machines before.
  Host& a = FastHost("10.0.0.1");
  Pump(60);
  Host& b = FastHost("10.0.0.2");
  Pump(60);
  Host& c = FastHost("10.0.0.3");
  for (Host* h : {&a, &b, &c}) h->RunsHere("Calc", 1);
  Pump(60);
  ASSERT_TRUE(c.manager.RequestIsMine());
  ASSERT_FALSE(b.manager.RequestIsMine());
  lan.ClearSent();

  lan.InjectText("10.0.0.9", "APP_REQ_SUMMARY#");
  Pump(60);
  EXPECT_EQ(CountOf(lan.TextsFrom("10.0.0.3"), "APP_RES_SUMMARY#Calc|0|3"), 1);
  EXPECT_THAT(lan.TextsFrom("10.0.0.1"), IsEmpty());
  EXPECT_THAT(lan.TextsFrom("10.0.0.2"), IsEmpty());

  // Where the requester's summary does not arrive, a machine that missed it answers after its delay.
  lan.ClearSent();
  lan.cutLinks.insert({"10.0.0.3", "10.0.0.2"});
  lan.InjectText("10.0.0.9", "APP_REQ_SUMMARY#");
  Pump(60);
  EXPECT_EQ(CountOf(lan.TextsFrom("10.0.0.2"), "APP_RES_SUMMARY#Calc|0|3"), 1);
  EXPECT_THAT(lan.TextsFrom("10.0.0.1"), IsEmpty());
}

TEST_F(LossTest, ReadersSeeTheCensusWholeUntilTheRoundClosesAndThenWithoutTheSilentMachine) {
  Host& a = *ThreeMachinesEachWithItsOwnApplication()[0];
  const std::string whole = Dump(a.census);
  ASSERT_EQ(whole, "Calc=1[10.0.0.1:1];Edit=2[10.0.0.2:2];Note=3[10.0.0.3:3];");
  hosts.erase(hosts.begin() + 2);  // c goes without a word

  a.manager.OnTick();
  lan.InjectText("10.0.0.2", "APP_REQ#");
  lan.Drain();
  EXPECT_TRUE(a.manager.RoundOpen());
  EXPECT_EQ(Dump(a.census), whole);  // mid-round: nothing missing while the answers come in
  a.manager.CloseRound();
  EXPECT_FALSE(a.manager.RoundOpen());
  EXPECT_EQ(Dump(a.census), "Calc=1[10.0.0.1:1];Edit=2[10.0.0.2:2];");
}

TEST_F(LossTest, AMachineThatMissedTheRequestAnswersWhenItHearsTheOthers) {
  auto [pa, pb, pc] = ThreeMachinesEachWithItsOwnApplication();
  Host& a = *pa;
  Host& b = *pb;
  Host& c = *pc;
  for (int tick = 0; tick < 10; ++tick)
    for (Host* h : {&a, &b, &c}) h->manager.OnTick();
  lan.ClearSent();

  // c does not hear a's request, but hears b's answer.
  lan.cutLinks.insert({"10.0.0.1", "10.0.0.3"});
  lan.InjectText("10.0.0.1", "APP_REQ#");  // as a sends it, cut on the way to c
  lan.Drain();
  EXPECT_EQ(CountOf(lan.TextsFrom("10.0.0.3"), "APP_RES#Note|0|3"), 1);
  EXPECT_FALSE(c.manager.RoundOpen());
  EXPECT_EQ(c.manager.RequestCountdown(), 90);  // someone asked: its countdown runs as if it had heard
  for (Host* h : {&a, &b}) h->manager.CloseRound();
  for (Host* h : {&a, &b, &c})
    EXPECT_EQ(SortedDump(h->census), "Calc=1[10.0.0.1:1];Edit=2[10.0.0.2:2];Note=3[10.0.0.3:3];") << h->ip;

  // Once is enough; and a goodbye (every count 0) is no sign of a request.
  lan.ClearSent();
  lan.InjectText("10.0.0.2", "APP_RES#Edit|0|2");
  lan.InjectText("10.0.0.8", "APP_RES#Gone|0|0");
  lan.Drain();
  EXPECT_THAT(lan.TextsFrom("10.0.0.3"), IsEmpty());
}

TEST_F(LossTest, OfTwoRequestsInOneSecondTheLowerAddressKeepsTheCycle) {
  struct Case {
    const char* other;
    int32_t countdown;
    bool mine;
  };
  for (const Case& c : {Case{"10.0.0.3", 90, false}, Case{"10.0.0.9", 45, true}}) {
    SCOPED_TRACE(c.other);
    hosts.clear();
    Host& a = AddHost(kSelf);
    Start(a);
    for (int tick = 0; tick < 45; ++tick) a.manager.OnTick();  // its own request, at 45
    ASSERT_TRUE(a.manager.RequestIsMine());
    lan.InjectText(c.other, "APP_REQ#");  // in the same second
    lan.Drain();
    EXPECT_EQ(a.manager.RequestCountdown(), c.countdown);
    EXPECT_EQ(a.manager.RequestIsMine(), c.mine);
  }
}

}  // namespace
}  // namespace vendrake::netmgr_test
