// The census exchange's decisions driven by hand: datagrams, seconds and the time, with the
// datagrams it sends read back. No sockets, no event loop, no sleeping.
#include "core/census_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "census/protocol.h"
#include "local_count_table.h"

namespace vendrake {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";
constexpr int kSecondMs = 1000;

// The application's network count in the census; 0 when it is not there.
int32_t NetCountOf(const RunningApps& census, std::string_view app) {
  for (const RunningApp& a : census)
    if (a.name == app) return a.NetCount();
  return 0;
}

// A machine around one protocol: a clock that only moves when told, the texts it sent with the time
// of each, and its census.
class Machine : public CensusProtocol::Sink {
 public:
  explicit Machine(std::string address, uint32_t seed = 1)
      : protocol(
            *this, [this]() -> RunningApps& { return census; }, [this] { return &local; }, seed) {
    protocol.SetLocalAddress(std::move(address));
    protocol.SetSecondMs(kSecondMs);
  }

  void Send(std::string_view scrambled) override { sent.push_back({now, Crypt(scrambled)}); }
  bool Running() const override { return running; }
  void CensusChanged(std::span<const CountChange> changes) override { changeBatches += !changes.empty(); }
  int64_t NowMs() const override { return now; }
  double WallSeconds() const override { return 1e9 + now / 1000.0; }

  // Moves the clock to t, waking the protocol at every wait it asked for on the way.
  void RunUntil(int64_t t) {
    for (std::optional<int64_t> next; (next = protocol.NextWakeMs()) && *next <= t;) {
      now = std::max(now, *next);
      protocol.OnWake();
    }
    now = t;
  }
  // Seconds pass: a tick at each, the waits served between them.
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) {
      RunUntil(now + kSecondMs);
      protocol.OnTick();
    }
  }
  void Hear(const std::string& sender, const std::string& text) { protocol.OnDatagram(Crypt(text), sender); }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const auto& [at, text] : sent) texts.push_back(text);
    return texts;
  }
  // A started machine: its summary request out and answered, its first request sent and heard
  // back, the round of it closed and a few seconds gone (the store of answer copies full again).
  void Start() {
    protocol.Restart();
    protocol.SendAppReqSummary();
    protocol.SetSummaryTaken(true);
    protocol.SendAppReq();
    Hear(protocol.LocalAddress(), "APP_REQ#");
    Ticks(5);
    sent.clear();
  }

  int64_t now = 0;
  bool running = true;
  int changeBatches = 0;
  std::vector<std::pair<int64_t, std::string>> sent;
  RunningApps census;
  LocalCountTable local;
  CensusProtocol protocol;
};

TEST(CensusProtocolTest, ARequestIsAnsweredAtOnceAndItsCopiesComeAtTheirTimes) {
  Machine m(kSelf);
  m.Start();
  m.local.Set("Calc", 2);

  const int64_t heard = m.now;
  m.Hear(kPeer, "APP_REQ#");  // a requester not heard before: three copies
  ASSERT_THAT(m.Texts(), ElementsAre("APP_RES#Calc|0|2"));
  ASSERT_TRUE(m.protocol.NextWakeMs().has_value());
  m.local.Set("Calc", 3);  // each copy is built from the counts of its moment
  m.RunUntil(heard + 5000);
  ASSERT_THAT(m.Texts(), ElementsAre("APP_RES#Calc|0|2", "APP_RES#Calc|0|3", "APP_RES#Calc|0|3"));
  EXPECT_GE(m.sent[1].first - heard, 200);
  EXPECT_LT(m.sent[1].first - heard, 600);
  EXPECT_GE(m.sent[2].first - heard, 600);
  EXPECT_LT(m.sent[2].first - heard, 1000);
  EXPECT_EQ(m.protocol.Counters().requestsAnswered, 2);  // the start's own and this one

  // The same requester again: two copies, and nothing more is waited for after them.
  m.sent.clear();
  m.Ticks(3);
  m.Hear(kPeer, "APP_REQ#");
  m.RunUntil(m.now + 5000);
  EXPECT_THAT(m.Texts(), ElementsAre("APP_RES#Calc|0|3", "APP_RES#Calc|0|3"));
  EXPECT_FALSE(m.protocol.NextWakeMs().has_value());
}

TEST(CensusProtocolTest, TheRoundReplacesTheCensusWholeWhenItsWindowClosesAndNotesTheSilentMachine) {
  Machine m(kSelf);
  m.Start();
  m.Hear("10.0.0.1", "APP_RES#Calc|0|1");
  m.Hear("10.0.0.2", "APP_RES#Calc|0|2");
  ASSERT_EQ(NetCountOf(m.census, "Calc"), 3);

  m.Hear(kPeer, "APP_REQ#");
  m.Hear("10.0.0.1", "APP_RES#Calc|0|1");  // 10.0.0.2 stays silent
  m.RunUntil(m.now + 1499);
  EXPECT_TRUE(m.protocol.RoundOpen());
  EXPECT_EQ(NetCountOf(m.census, "Calc"), 3);  // readers see the last round's census
  m.RunUntil(m.now + 1);
  EXPECT_FALSE(m.protocol.RoundOpen());
  EXPECT_EQ(NetCountOf(m.census, "Calc"), 1);
  auto lost = m.protocol.LostMachines();
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].first, "10.0.0.2");
}

TEST(CensusProtocolTest, RequestsThatKeepComingCloseTheRoundByItsLastTick) {
  Machine m(kSelf);
  m.Start();
  m.Hear("10.0.0.1", "APP_RES#Calc|0|1");
  int ticks = 0;
  m.Hear(kPeer, "APP_REQ#");
  while (m.protocol.RoundOpen() && ticks < 10) {
    m.RunUntil(m.now + 900);  // a request every 0.9 s keeps the window from running out
    m.Hear(kPeer, "APP_REQ#");
    m.protocol.OnTick();
    ++ticks;
  }
  EXPECT_EQ(ticks, 4);  // 1 + twice the 1.5 s window, rounded up
  EXPECT_EQ(NetCountOf(m.census, "Calc"), 0);
}

TEST(CensusProtocolTest, TheRequesterAsksEvery45SecondsAndTheOthersTakeOverAfter90WithJitter) {
  Machine a(kSelf, 7);
  a.Start();
  ASSERT_TRUE(a.protocol.RequestIsMine());
  a.Ticks(45 - 5 - 1);  // the start's request went out five seconds ago
  EXPECT_THAT(a.Texts(), IsEmpty());
  a.Ticks(1);
  EXPECT_THAT(a.Texts(), ElementsAre("APP_REQ#"));

  Machine b(kPeer, 7);
  b.Start();
  b.Hear(kSelf, "APP_REQ#");
  b.sent.clear();
  EXPECT_FALSE(b.protocol.RequestIsMine());
  b.Ticks(90);
  EXPECT_TRUE(b.protocol.TakeoverPending());
  const int64_t countdownOver = b.now;
  b.RunUntil(b.now + 999);
  ASSERT_THAT(b.Texts(), ElementsAre("APP_REQ#"));
  EXPECT_LE(b.sent[0].first - countdownOver, 1000);
  EXPECT_TRUE(b.protocol.RequestIsMine());

  // A request heard during the jitter stops the takeover.
  Machine c("10.0.0.9", 7);
  c.Start();
  c.Hear(kSelf, "APP_REQ#");
  c.Ticks(90);
  ASSERT_TRUE(c.protocol.TakeoverPending());
  c.sent.clear();
  c.Hear(kSelf, "APP_REQ#");
  c.RunUntil(c.now + 1000);
  EXPECT_FALSE(c.protocol.TakeoverPending());
  EXPECT_THAT(c.Texts(), IsEmpty());  // nothing runs here: no answer, and no request of its own
}

TEST(CensusProtocolTest, AStormOfRequestsSpendsTheStoreAndThenTwoCopiesASecond) {
  Machine m(kSelf);
  m.Start();
  m.local.Set("Calc", 1);
  for (int i = 0; i < 20; ++i) m.Hear("10.0.1." + std::to_string(i + 1), "APP_REQ#");
  // 9 copies stored: three new requesters get three each, then none is answered.
  EXPECT_EQ(m.protocol.Counters().requestsAnswered, 1 + 3);
  EXPECT_EQ(m.protocol.RequestsNotAnswered(), 17);
  m.RunUntil(m.now + 2000);
  EXPECT_EQ(m.sent.size(), 9u);
  m.sent.clear();
  for (int s = 0; s < 5; ++s) {
    m.RunUntil(m.now + 999);
    m.protocol.OnTick();
    m.Hear("10.0.2." + std::to_string(s + 1), "APP_REQ#");  // each finds two, not three
  }
  m.RunUntil(m.now + 2000);
  EXPECT_EQ(m.sent.size(), 10u);
  EXPECT_EQ(m.protocol.RequestsNotAnswered(), 17);
}

TEST(CensusProtocolTest, WithManyMachinesTheFirstCopyWaitsAShareOfTheSpreadAndCountsAtOnce) {
  Machine m(kSelf);
  m.Start();
  m.local.Set("Calc", 1);
  for (int i = 1; i <= 400; ++i)
    m.Hear("10.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), "APP_RES#Calc|0|1");
  m.sent.clear();
  m.Hear(kPeer, "APP_REQ#");
  EXPECT_EQ(m.protocol.Counters().requestsAnswered, 2);
  EXPECT_THAT(m.Texts(), IsEmpty());  // 401 machines: spread over 0.2 s
  m.RunUntil(m.now + 200);
  EXPECT_EQ(m.sent.size(), 1u);
  m.RunUntil(m.now + 5000);
  EXPECT_EQ(m.sent.size(), 3u);
}

TEST(CensusProtocolTest, WaitsOfAStoppedMachineSendNothing) {
  Machine m(kSelf);
  m.Start();
  m.local.Set("Calc", 1);
  m.Hear(kPeer, "APP_REQ#");
  m.protocol.RefreshAppInfo("Calc", 0, 1);
  m.sent.clear();
  m.running = false;
  m.RunUntil(m.now + 5000);
  EXPECT_THAT(m.Texts(), IsEmpty());
  m.running = true;
  m.Hear(kPeer, "APP_REQ#");
  m.protocol.StopPendingSends();
  EXPECT_FALSE(m.protocol.NextWakeMs().has_value());
  m.sent.clear();
  m.RunUntil(m.now + 5000);
  EXPECT_THAT(m.Texts(), IsEmpty());
}

TEST(CensusProtocolTest, OnlyAllowedPeersAreHeard) {
  Machine m(kSelf);
  m.Start();
  m.protocol.SetAllowedPeers(PeerAllowList::Parse("10.0.0.0/30"));
  m.Hear("10.0.0.1", "APP_RES#Calc|0|1");
  m.Hear("10.0.0.9", "APP_RES#Edit|0|1");
  m.Hear(kSelf, "APP_INF#Note|0|1");  // our own always comes back
  EXPECT_EQ(NetCountOf(m.census, "Calc"), 1);
  EXPECT_EQ(NetCountOf(m.census, "Edit"), 0);
  EXPECT_EQ(m.protocol.DroppedNotAllowed(), 1);
  EXPECT_EQ(m.protocol.Tally().own, 1u);
}

TEST(CensusProtocolTest, TheSameSeedAndInputsGiveTheSameDatagramsAtTheSameTimes) {
  auto run = [](uint32_t seed) {
    Machine m(kSelf, seed);
    m.Start();
    m.local.Set("Calc", 1);
    for (int i = 0; i < 4; ++i) {
      m.Hear("10.0.0." + std::to_string(10 + i), "APP_REQ#");
      m.protocol.RefreshAppInfo("Calc", 0, 1 + i);
      m.Ticks(3);
    }
    return m.sent;
  };
  EXPECT_EQ(run(42), run(42));
  EXPECT_NE(run(42), run(43));
}

}  // namespace
}  // namespace vendrake
