// A local count handed to the manager: filed at once under the own address and announced to the
// peers; names that could not travel whole are refused.
#include "census/protocol.h"
#include "netmgr_test_env.h"
#include "support/service_error.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";

using RefreshTest = NetMgrTest;

// Two started hosts let the announcement be checked both on the sender and on a peer that hears
// it.
TEST_F(RefreshTest, ALocalCountIsFiledUnderTheOwnAddressAndAnnounced) {
  Host& a = AddHost(kSelf);
  Host& b = AddHost(kPeer);
  StartAll();
  // ClearSent drops the start-up datagrams so only the refresh's APP_INF is left, and TraceCount
  // marks where this test's trace entries begin.
  lan.ClearSent();
  size_t traced = TraceCount();

  // The census keeps only the last field, the count 2, under the own address; the middle field 5
  // travels in the APP_INF but is not shown by Dump.
  a.manager.RefreshAppInfo("Calc", 5, 2);
  EXPECT_EQ(Dump(a.census), "Calc=2[10.0.0.5:2];");
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_INF#Calc|5|2"));
  EXPECT_EQ(a.manager.Counters().changesSent, 1);

  // Drain delivers the announcement to every host on the LAN, the sender included.
  lan.Drain();
  // Its own announcement, back from the network, changes nothing and is not counted.
  EXPECT_EQ(Dump(a.census), "Calc=2[10.0.0.5:2];");
  EXPECT_EQ(a.manager.Counters().changesReceived, 0);
  EXPECT_EQ(Dump(b.census), "Calc=2[10.0.0.5:2];");
  EXPECT_EQ(b.manager.Counters().changesReceived, 1);

  // Both machines trace the arrival with the sender as source.
  std::vector<std::string> lines;
  for (const TraceLine& line : TraceFrom(traced))
    lines.push_back(std::to_string(line.level) + "|" + line.source + "|" + line.text);
  // Entries with an empty source come from RefreshAppInfo itself; the send is traced with "<-" and
  // each arrival with " ->", once on a and once on b.
  EXPECT_THAT(lines, ElementsAre("4||RefreshAppInfo(Calc|5|2)...",  //
                                 "4|10.0.0.5|<- APP_INF#Calc|5|2",  //
                                 "4||RefreshAppInfo exit",          //
                                 "4|10.0.0.5| ->APP_INF#Calc|5|2",  //
                                 "4|10.0.0.5| ->APP_INF#Calc|5|2"));
}

TEST_F(RefreshTest, CountZeroFromTheOnlyMachineRemovesTheApplication) {
  Host& a = AddHost(kSelf);
  Start(a);
  a.manager.RefreshAppInfo("Calc", 5, 2);
  // A count of 0 after 2, with no other machine holding Calc, removes the application, so Dump is
  // empty.
  a.manager.RefreshAppInfo("Calc", 5, 0);
  lan.Drain();
  EXPECT_EQ(Dump(a.census), "");
}

TEST_F(RefreshTest, TheWindowIsRedrawnWhenItIsSeen) {
  // With this display value the window is shown after Start, so a refresh redraws it once.
  WriteRegistry("", "dword:00000001");
  Host& a = AddHost(kSelf, FakeViewFactory(view));
  Start(a);
  int before = view.showInfoCalls;
  a.manager.RefreshAppInfo("Calc", 0, 1);
  EXPECT_EQ(view.showInfoCalls - before, 1);
  EXPECT_EQ(view.counters.changesSent, 1);
}

TEST_F(RefreshTest, NamesThatCannotTravelWholeAreRefusedAndChangeNothing) {
  Host& a = AddHost(kSelf);
  Start(a);
  lan.ClearSent();
  // A '#' or '|' would split the name into further records or fields on the wire; each name must
  // throw kInvalidProcedureCall.
  for (const std::string& name : {std::string("Ca#lc"), std::string("Ca|lc|7"), std::string(260, 'n')}) {
    SCOPED_TRACE(name.substr(0, 10));
    try {
      a.manager.RefreshAppInfo(name, 0, 1);
      ADD_FAILURE() << "accepted";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.number, err::kInvalidProcedureCall);
    }
  }
  EXPECT_EQ(Dump(a.census), "");
  EXPECT_THAT(lan.Sent(), IsEmpty());
  EXPECT_EQ(a.manager.Counters().changesSent, 0);
}

TEST_F(RefreshTest, OnAStoppedManagerTheCountIsFiledAndTheSendErrorReachesTheCaller) {
  Host& a = AddHost(kSelf);
  Start(a);
  // The count is filed before the send, so after Terminate the send's kNotConnected reaches the
  // caller while Calc=1 stays filed and changesSent stays 0.
  a.manager.Terminate();
  try {
    a.manager.RefreshAppInfo("Calc", 0, 1);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, sckerr::kNotConnected);
  }
  EXPECT_EQ(Dump(a.census), "Calc=1[10.0.0.5:1];");
  EXPECT_EQ(a.manager.Counters().changesSent, 0);
}

}  // namespace
}  // namespace vendrake::netmgr_test
