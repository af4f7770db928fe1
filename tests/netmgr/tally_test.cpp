// What the manager tallies for the metrics: every datagram it sends by kind, every one it hears by
// kind, and every one it drops by reason; counts that never go back.
#include <map>

#include "census/protocol.h"
#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";

// The tally as one text, only what is not 0: "sent APP_REQ=1 received APP_INF=2 malformed=1".
std::string Describe(const MessageTally& t) {
  std::string out;
  auto add = [&](const std::string& name, uint64_t value) {
    if (value != 0) out += (out.empty() ? "" : " ") + name + "=" + std::to_string(value);
  };
  for (MessageKind kind : {MessageKind::kRequest, MessageKind::kSummaryRequest, MessageKind::kAnswer,
                           MessageKind::kSummaryAnswer, MessageKind::kCountChange}) {
    add("sent " + std::string(TagOf(kind)), t.sent[MessageTally::Index(kind)]);
    add("received " + std::string(TagOf(kind)), t.received[MessageTally::Index(kind)]);
  }
  add("malformed", t.malformed);
  add("too_long", t.tooLong);
  add("own", t.own);
  add("wrong_interface", t.wrongInterface);
  add("receive_error", t.receiveError);
  add("not_allowed", t.notAllowed);
  add("implausible_count", t.implausible);
  return out;
}

MessageTally Minus(MessageTally a, const MessageTally& b) {
  for (size_t i = 0; i < a.sent.size(); ++i) {
    a.sent[i] -= b.sent[i];
    a.received[i] -= b.received[i];
  }
  a.malformed -= b.malformed;
  a.tooLong -= b.tooLong;
  a.own -= b.own;
  a.wrongInterface -= b.wrongInterface;
  a.receiveError -= b.receiveError;
  a.notAllowed -= b.notAllowed;
  a.implausible -= b.implausible;
  return a;
}

struct Heard {
  const char* name;
  const char* from;
  std::string bytes;     // as they arrive (scrambled)
  std::string received;  // what the tally of things heard and dropped went up by
};

void PrintTo(const Heard& c, std::ostream* out) { *out << c.name; }

const Heard kHeard[] = {
    // A request is answered, and the answer comes back to this machine too.
    {"ARequestOfAPeer", kPeer, Crypt("APP_REQ#"), "received APP_REQ=1 received APP_RES=1"},
    {"OurOwnRequest", kSelf, Crypt("APP_REQ#"), "received APP_REQ=1 received APP_RES=1"},
    {"AChangeOfAPeer", kPeer, Crypt("APP_INF#Edit|0|3"), "received APP_INF=1"},
    {"OurOwnChangeComingBack", kSelf, Crypt("APP_INF#Calc|0|2"), "own=1"},
    {"OurOwnSummaryRequestComingBack", kSelf, Crypt("APP_REQ_SUMMARY#"), "own=1"},
    {"AnAnswerOfAPeer", kPeer, Crypt("APP_RES#Edit|0|1#Note|0|2"), "received APP_RES=1"},
    {"ASummaryAfterTheStart", kPeer, Crypt("APP_RES_SUMMARY#Calc|0|40"), "received APP_RES_SUMMARY=1"},
    {"ARecordThatCannotBeRead", kPeer, Crypt("APP_INF#Edit|0|many"), "malformed=1"},
    {"AnUnknownTag", kPeer, Crypt("APP_FOO#Calc|0|1"), "malformed=1"},
    // A count no machine runs: over CENSUS_MAX_COUNT, 100,000 unless set.
    {"ACountNoMachineRuns", kPeer, Crypt("APP_INF#Edit|0|100001"), "implausible_count=1"},
    {"AnAnswerWithACountNoMachineRuns", kPeer, Crypt("APP_RES#Edit|0|1#Note|0|2000000000"),
     "implausible_count=1"},
    {"TheHighestPlausibleCount", kPeer, Crypt("APP_INF#Edit|0|100000"), "received APP_INF=1"},
    {"TextWithoutHash", kPeer, Crypt("APP_REQ"), "malformed=1"},
    {"ADatagramOverTheLongestMessage", kPeer, std::string(300, 'x'), "too_long=1"},
    {"AStartingPeersFirstDatagramIsNoFault", kPeer, std::string(kDummyDatagram), ""},
};

class TallyTest : public NetMgrTest, public ::testing::WithParamInterface<Heard> {
 protected:
  // Sent is left out: what a datagram makes the manager send is the answers' tests' business.
  static std::string HeardPart(const MessageTally& delta) {
    MessageTally t = delta;
    t.sent = {};
    return Describe(t);
  }
};

TEST_P(TallyTest, CountsADatagramByItsKindOrByWhyItWasDropped) {
  Host& a = AddHost(kSelf);
  Start(a);
  a.manager.CloseRound();
  a.RunsHere("Calc", 2);
  MessageTally before = a.manager.Tally();
  lan.Inject(GetParam().from, GetParam().bytes);
  lan.Drain();
  EXPECT_EQ(HeardPart(Minus(a.manager.Tally(), before)), GetParam().received);
}

INSTANTIATE_TEST_SUITE_P(EveryKindAndReason, TallyTest, ::testing::ValuesIn(kHeard),
                         [](const auto& info) { return std::string(info.param.name); });

using TallyRulesTest = NetMgrTest;

// The sent tally is what the LAN carried from this machine, kind by kind.
TEST_F(TallyRulesTest, SentDatagramsAreCountedByKindAsTheyLeft) {
  Host& a = AddHost(kSelf);
  Host& b = AddHost(kPeer);
  StartAll();
  a.Refresh("Calc", 1);
  a.Refresh("Calc", 2);
  lan.InjectText(kPeer, "APP_REQ#");
  lan.Drain();
  a.manager.CloseRound();
  std::map<std::string, uint64_t> carried;
  for (const std::string& text : lan.TextsFrom(kSelf))
    if (text.find('#') != std::string::npos) ++carried[text.substr(0, text.find('#'))];
  std::map<std::string, uint64_t> tallied;
  for (MessageKind kind : {MessageKind::kRequest, MessageKind::kSummaryRequest, MessageKind::kAnswer,
                           MessageKind::kSummaryAnswer, MessageKind::kCountChange}) {
    if (uint64_t n = a.manager.Tally().sent[MessageTally::Index(kind)]) tallied[std::string(TagOf(kind))] = n;
  }
  EXPECT_EQ(tallied, carried);
  EXPECT_EQ(tallied["APP_INF"], 2u);
  (void)b;
}

// The window's counters start again at every load; the tally runs on.
TEST_F(TallyRulesTest, TheTallyOutlivesAStopAndAStartOfTheManager) {
  Host& a = AddHost(kSelf);
  Start(a);
  lan.InjectText(kPeer, "APP_INF#Edit|0|1");
  lan.Drain();
  a.manager.Terminate();
  a.manager.Unload();
  Start(a);
  lan.InjectText(kPeer, "APP_INF#Edit|0|2");
  lan.Drain();
  EXPECT_EQ(a.manager.Counters().changesReceived, 1);
  EXPECT_EQ(a.manager.Tally().received[MessageTally::Index(MessageKind::kCountChange)], 2u);
}

TEST_F(TallyRulesTest, ASenderOutsideAllowedPeersIsCountedAsNotAllowed) {
  WriteRegistry({}, {}, {"\"ALLOWED_PEERS\"=\"10.0.0.9\""});
  Host& a = AddHost(kSelf);
  Start(a);
  MessageTally before = a.manager.Tally();
  lan.InjectText(kPeer, "APP_INF#Edit|0|1");
  lan.InjectText("10.0.0.9", "APP_INF#Edit|0|1");
  lan.Drain();
  EXPECT_EQ(Describe(Minus(a.manager.Tally(), before)), "received APP_INF=1 not_allowed=1");
}

}  // namespace
}  // namespace vendrake::netmgr_test
