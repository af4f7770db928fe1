// The request countdown moved by TIC: the ticks are driven one by one, never waited for.
#include <algorithm>

#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";

using CountdownTest = NetMgrTest;

void Tick(NetworkManager& manager, int times) {
  for (int i = 0; i < times; ++i) manager.OnTick();
}

TEST_F(CountdownTest, TheFortyFifthTickAfterTheOwnRequestSendsExactlyOneRequest) {
  Host& a = AddHost(kSelf);
  Start(a);
  lan.ClearSent();

  Tick(a.manager, 44);
  EXPECT_THAT(lan.TextsFrom(kSelf), IsEmpty());
  EXPECT_EQ(a.manager.Counters().countdownShown, 1);

  Tick(a.manager, 1);
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_REQ#"));
  EXPECT_EQ(a.manager.RequestCountdown(), 45);
  EXPECT_EQ(a.manager.Counters().countdownShown, 45);
  EXPECT_EQ(a.manager.Counters().requestsSent, 2);
}

TEST_F(CountdownTest, AfterAPeerRequestTheNinetiethTickTakesOverAfterARandomDelay) {
  Host& a = AddHost(kSelf);
  Start(a);
  Tick(a.manager, 1);
  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  lan.ClearSent();

  Tick(a.manager, 89);
  EXPECT_THAT(lan.TextsFrom(kSelf), IsEmpty());
  Tick(a.manager, 1);
  // The others' countdowns ran out with this one: it waits a random share of a second first.
  EXPECT_THAT(lan.TextsFrom(kSelf), IsEmpty());
  EXPECT_TRUE(a.manager.TakeoverPending());
  a.manager.OnTakeoverDelay();
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_REQ#"));
  EXPECT_EQ(a.manager.Counters().countdownShown, 45);
  EXPECT_TRUE(a.manager.RequestIsMine());
}

TEST_F(CountdownTest, ARequestHeardDuringTheTakeoverDelayCancelsTheTakeover) {
  Host& a = AddHost(kSelf);
  Start(a);
  Tick(a.manager, 1);
  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  Tick(a.manager, 90);
  ASSERT_TRUE(a.manager.TakeoverPending());
  lan.ClearSent();

  lan.InjectText("10.0.0.9", "APP_REQ#");
  lan.Drain();
  EXPECT_FALSE(a.manager.TakeoverPending());
  a.manager.OnTakeoverDelay();  // had it fired anyway, it finds the countdown running again
  std::vector<std::string> sent = lan.TextsFrom(kSelf);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "APP_REQ#"), 0);
  EXPECT_EQ(a.manager.RequestCountdown(), 90);
}

TEST_F(CountdownTest, TwoPeersKeepOneRequesterAndTheOtherOneSilent) {
  Host& a = AddHost(kSelf);
  Host& b = AddHost(kPeer);
  // b started after a and heard nothing of a's request, so both count 45 at first; a, hearing b's
  // request in the second of its own, kept the cycle. Their next requests meet, and b, the higher
  // address, steps back.
  StartAll();
  lan.ClearSent();
  for (int second = 0; second < 200; ++second) {
    a.manager.OnTick();
    b.manager.OnTick();
    lan.Drain();
  }
  std::vector<std::string> fromA = lan.TextsFrom(kSelf);
  std::vector<std::string> fromB = lan.TextsFrom(kPeer);
  EXPECT_EQ(std::count(fromA.begin(), fromA.end(), "APP_REQ#"), 4);  // at 45, 90, 135 and 180
  EXPECT_EQ(std::count(fromB.begin(), fromB.end(), "APP_REQ#"), 1);  // at 45, with a's
}

TEST_F(CountdownTest, AStoppedCountdownTicksWithoutEffect) {
  Host& a = AddHost(kSelf);  // never started: countdown 0
  Tick(a.manager, 3);
  EXPECT_EQ(a.manager.RequestCountdown(), 0);
  EXPECT_EQ(a.manager.Counters().countdownShown, 0);
  EXPECT_THAT(lan.Sent(), IsEmpty());
}

TEST_F(CountdownTest, ARequestThatFailsToGoOutIsTracedAndTheTimerGoesOn) {
  Host& a = AddHost(kSelf);
  Start(a);
  Tick(a.manager, 44);
  lan.failSendsFrom.insert(kSelf);
  size_t traced = TraceCount();

  EXPECT_NO_THROW(Tick(a.manager, 1));
  std::vector<std::string> errors;
  for (const TraceLine& line : TraceFrom(traced))
    if (line.level == 1) errors.push_back(line.text + " @" + line.source);
  EXPECT_THAT(errors, ElementsAre("TIC-ERROR: 'APP_REQ'=> Send failed @10.0.0.5"));
  EXPECT_TRUE(a.manager.TickTimerEnabled());
  EXPECT_EQ(a.manager.RequestCountdown(), 45);
  EXPECT_EQ(a.manager.Counters().countdownShown, 45);
  EXPECT_EQ(a.manager.Counters().requestsSent, 1);

  lan.failSendsFrom.clear();
  lan.ClearSent();
  Tick(a.manager, 45);
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_REQ#"));
}

TEST_F(CountdownTest, TheTimerFiresOnceInEverySecondOfTheManager) {
  Host& a = AddHost(kSelf);
  EXPECT_TRUE(a.manager.TickTimerEnabled());
  EXPECT_EQ(a.manager.TickInterval(), SecondMs());
}

}  // namespace
}  // namespace vendrake::netmgr_test
