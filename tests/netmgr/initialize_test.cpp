// Starting the network manager: the start sequence, the summary window, the window setting, the
// failures that reach the caller through the "TCP-Initialize" chain, and starts that overlap.
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <optional>

#include "census/protocol.h"
#include "join_now.h"
#include "netmgr_test_env.h"
#include "support/service_error.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;

using InitializeTest = NetMgrTest;

// Runs fn on the event loop as soon as it is served, that is inside the start-up wait.
template <class Fn>
void DuringTheWait(Host& host, Fn fn) {
  // The zero delay queues fn for the next pass of the event loop, which the start-up wait runs;
  // tying it to the manager as context means Qt drops the call if the manager is destroyed first.
  QTimer::singleShot(0, &host.manager, fn);
}

// A lone machine sends the start sequence, hears only its own echoes, and so ends the wait by the
// one-second timeout rather than by a summary.
TEST_F(InitializeTest, WithoutPeersItRequestsTheSummaryWaitsAndRequestsTheCounts) {
  Host& a = AddHost("10.0.0.5");
  Start(a);

  // DUMMY goes out before anything else, then the summary request, and the counts request only
  // after the wait has ended.
  EXPECT_THAT(lan.TextsFrom("10.0.0.5"), ElementsAre("DUMMY", "APP_REQ_SUMMARY#", "APP_REQ#"));
  EXPECT_EQ(a.manager.LocalIP(), "10.0.0.5");
  EXPECT_TRUE(a.manager.IsRunning());
  EXPECT_TRUE(a.manager.SummaryTaken());
  // Sending its own request sets the countdown to 45 ticks, as in the countdown tests.
  EXPECT_EQ(a.manager.RequestCountdown(), 45);
  EXPECT_TRUE(a.manager.TickTimerEnabled());
  // Its own request is received and answered (with nothing to list, so nothing goes out).
  EXPECT_EQ(a.manager.Counters().requestsSent, 1);
  // Its own request is echoed back, so it counts as received and answered, while answersReceived
  // stays 0 because the empty answer sends nothing.
  EXPECT_EQ(a.manager.Counters().requestsAnswered, 1);
  EXPECT_EQ(a.manager.Counters().requestsReceived, 1);
  EXPECT_EQ(a.manager.Counters().answersReceived, 0);
}

TEST_F(InitializeTest, WritesEveryStepToTheTraceWithItsLevelAndSource) {
  Host& a = AddHost("10.0.0.5");
  size_t first = TraceCount();
  Start(a);

  std::vector<std::string> lines;
  for (const TraceLine& line : TraceFrom(first))
    lines.push_back(std::to_string(line.level) + "|" + line.source + "|" + line.text);
  // Local steps carry an empty source, and message lines carry the sender's address: "<-" marks a
  // send, " ->" the echo heard back. The last echo is handled after Initialize has returned.
  EXPECT_THAT(lines, ElementsAre("3||TCPManager.Initialize() ...",  //
                                 "4||Initializing UDP :1500 ...",   //
                                 "4||Bound to 10.0.0.5:49152",      //
                                 "4||Sending dummy data...",        //
                                 "3||UDP Initialized!",             //
                                 "4|10.0.0.5|<- APP_REQ_SUMMARY",   //
                                 "4||Waiting 1 second...",          //
                                 "4|10.0.0.5| ->APP_REQ_SUMMARY#",  //
                                 "4||Continue!",                    //
                                 "4|10.0.0.5|<- APP_REQ",           //
                                 "3||TCPManager.Initialize exit!",  //
                                 "4|10.0.0.5| ->APP_REQ#"));
}

TEST_F(InitializeTest, ACappedReceiveBufferIsReportedOnStandardErrorAndNotInTheTraceLog) {
  // 200 * 1024 = 204800, the number the standard-error message must name.
  lan.receiveBufferBytes = 200 * 1024;
  Host& a = AddHost("10.0.0.5");
  testing::internal::CaptureStderr();
  Start(a);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("receive buffer of 204800 bytes"), std::string::npos) << err;
  std::vector<std::string> texts = TraceTexts(4, "");
  auto bound = std::find(texts.begin(), texts.end(), "Bound to 10.0.0.5:49152");
  ASSERT_NE(bound, texts.end());
  // Nothing about the buffer gets into the trace: the line after the bind is the dummy send.
  EXPECT_EQ(*(bound + 1), "Sending dummy data...");
}

TEST_F(InitializeTest, WithLocalRecordsItAnswersItsOwnRequestAndRebuildsItsCensus) {
  Host& a = AddHost("10.0.0.5");
  a.RunsHere("Calc", 2);
  Put(a.census, "Edit", "10.0.0.9", 1);  // another machine's, gone from the network
  Start(a);
  a.manager.CloseRound();

  EXPECT_THAT(lan.TextsFrom("10.0.0.5"),
              ElementsAre("DUMMY", "APP_REQ_SUMMARY#", "APP_REQ#", "APP_RES#Calc|0|2"));
  EXPECT_EQ(Dump(a.census), "Calc=2[10.0.0.5:2];");
  EXPECT_EQ(a.manager.Counters().answersReceived, 1);
}

TEST_F(InitializeTest, APeerSummaryEndsTheWaitAndShowsItsTotalsUntilTheRequestCycle) {
  Host& b = AddHost("10.0.0.6");
  Start(b);
  b.RunsHere("Calc", 2);
  Put(b.census, "Calc", "10.0.0.9", 3);
  Host& a = AddHost("10.0.0.5");

  // A second that never ends: only the summary can end the wait.
  ShortSecond endless("3600000");
  JoinNow(a.manager);
  // A summary carries totals without machines, so Calc shows 5 with an empty machine list until
  // the request cycle.
  EXPECT_EQ(Dump(a.census), "Calc=5[];");
  EXPECT_TRUE(a.manager.SummaryTaken());

  lan.Drain();
  a.manager.CloseRound();
  b.manager.CloseRound();
  EXPECT_EQ(Dump(a.census), "Calc=2[10.0.0.6:2];");
  EXPECT_EQ(Dump(b.census), "Calc=2[10.0.0.6:2];");
}

TEST_F(InitializeTest, OnlyTheFirstSummaryIsTaken) {
  Host& b = AddHost("10.0.0.6");
  Host& c = AddHost("10.0.0.7");
  StartAll();
  b.RunsHere("Calc", 5);
  c.RunsHere("Calc", 7);
  Put(c.census, "Calc", "10.0.0.6", 5);
  Host& a = AddHost("10.0.0.5");

  ShortSecond endless("3600000");
  JoinNow(a.manager);
  // b answered first with its total of 5; c's total of 12 (7 plus the 5 it holds for b) was
  // ignored.
  EXPECT_EQ(Dump(a.census), "Calc=5[];");
  // A late summary after the start changes nothing either.
  lan.InjectText("10.0.0.8", "APP_RES_SUMMARY#Calc|0|99#Edit|0|1");
  lan.Drain();
  a.manager.CloseRound();
  // After the cycle the census holds what b and c answered for themselves, and the late 99 and
  // Edit are not in it.
  EXPECT_EQ(Dump(a.census), "Calc=12[10.0.0.6:5,10.0.0.7:7];");
}

TEST_F(InitializeTest, TheWindowIsShownOnlyWhenTheSettingIsNotZero) {
  struct Case {
    std::string setting;
    bool shown;
  };
  for (const Case& c :
       {Case{"", false}, Case{"dword:00000000", false}, Case{"dword:00000001", true}, Case{"\"7\"", true}}) {
    SCOPED_TRACE(c.setting);
    WriteRegistry("", c.setting);
    ViewRecord view;
    Host host(lan, "10.0.0.5", FakeViewFactory(view));
    ShortSecond second;
    JoinNow(host.manager);
    EXPECT_EQ(view.shown, c.shown);
    // Each case stops its manager and drains the LAN so that the next case's fresh host can bind
    // the same address and port.
    host.manager.Terminate();
    lan.Drain();
  }
}

TEST_F(InitializeTest, AnUnreadableWindowSettingFailsTheStartWithItsChain) {
  // A string that does not read as a number fails the start with a type mismatch rather than being
  // taken as zero.
  WriteRegistry("", "\"yes\"");
  Host& a = AddHost("10.0.0.5");
  try {
    JoinNow(a.manager);
    FAIL() << "Initialize succeeded";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, err::kTypeMismatch);
    // The chain suffix shows the error passed through the "TCP-Initialize" chain on its way out.
    EXPECT_THAT(e.description, EndsWith("ErrTrack: <-TCP-Initialize()"));
  }
  EXPECT_FALSE(a.manager.IsRunning());
}

TEST_F(InitializeTest, TheConfiguredLocalAddressIsTheOneBound) {
  WriteRegistry("10.0.0.5");
  Host& a = AddHost("10.0.0.5");
  Start(a);
  // With a configured address, the bind step names that address instead of binding to any address.
  EXPECT_THAT(TraceTexts(4, ""), ::testing::Contains("Initializing UDP 10.0.0.5:1500 ..."));
  EXPECT_EQ(a.manager.LocalIP(), "10.0.0.5");
}

TEST_F(InitializeTest, AnAddressOfAnotherMachineFailsTheStartWithItsChain) {
  WriteRegistry("10.0.0.99");
  Host& a = AddHost("10.0.0.5");
  try {
    JoinNow(a.manager);
    FAIL() << "Initialize succeeded";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, sckerr::kAddressNotAvailable);
    EXPECT_THAT(e.description, EndsWith("ErrTrack: <-TCP-Initialize()"));
  }
  // Binding fails before any send, so not even DUMMY goes out.
  EXPECT_TRUE(lan.TextsFrom("10.0.0.5").empty());
}

TEST_F(InitializeTest, APortInUseFailsTheStartAndALaterRetrySucceeds) {
  Host& first = AddHost("10.0.0.5");
  Start(first);
  Host& second = AddHost("10.0.0.5");
  size_t before = TraceCount();
  try {
    JoinNow(second.manager);
    FAIL() << "Initialize succeeded";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, sckerr::kAddressInUse);
    EXPECT_THAT(e.description, HasSubstr("Address in use"));
    EXPECT_THAT(e.description, EndsWith("ErrTrack: <-TCP-Initialize()"));
  }
  EXPECT_FALSE(second.manager.IsRunning());
  std::vector<std::string> steps;
  for (const TraceLine& line : TraceFrom(before)) steps.push_back(line.text);
  // The failing start's trace stops at its own bind line, one port above the first host's 49152,
  // and nothing is logged after it.
  EXPECT_EQ(steps.back(), "Bound to 10.0.0.5:49153");

  first.manager.Terminate();
  Start(second);
  EXPECT_TRUE(second.manager.IsRunning());
  // The failed attempt left no socket behind: after the retry, the census port has exactly one
  // open.
  EXPECT_EQ(lan.OpenSocketsOn("10.0.0.5", kCensusPort), 1);
}

TEST_F(InitializeTest, ASecondCallWhileRunningReturnsAtOnceWithoutBindingAgain) {
  Host& a = AddHost("10.0.0.5");
  Start(a);
  size_t sent = lan.Sent().size();
  size_t traced = TraceCount();

  EXPECT_NO_THROW(JoinNow(a.manager));
  EXPECT_EQ(lan.Sent().size(), sent);
  // A start while running neither sends nor traces anything.
  EXPECT_EQ(TraceCount(), traced);
  EXPECT_TRUE(a.manager.IsRunning());
}

TEST_F(InitializeTest, ASecondCallDuringTheWaitReturnsAtOnceAndItsCountsGoOut) {
  Host& a = AddHost("10.0.0.5");
  std::optional<std::string> secondCall;
  DuringTheWait(a, [&] {
    try {
      JoinNow(a.manager);
      // The counts filed inside the wait go out at once as APP_INF, before the wait ends and the
      // request is sent.
      a.Refresh("Calc", 1);
      secondCall = "returned";
    } catch (const ServiceError& e) {
      secondCall = e.description;
    }
  });
  Start(a);

  EXPECT_EQ(secondCall, "returned");
  EXPECT_THAT(lan.TextsFrom("10.0.0.5"),
              ElementsAre("DUMMY", "APP_REQ_SUMMARY#", "APP_INF#Calc|0|1", "APP_REQ#", "APP_RES#Calc|0|1"));
  EXPECT_EQ(Dump(a.census), "Calc=1[10.0.0.5:1];");
}

TEST_F(InitializeTest, ATerminateDuringTheWaitEndsTheStartWithAnError) {
  Host& a = AddHost("10.0.0.5");
  DuringTheWait(a, [&] {
    // Stopping and unloading in the middle of the wait leaves the waiting start with no socket, so
    // it fails as not connected.
    a.manager.Terminate();
    a.manager.Unload();
  });
  ShortSecond endless("3600000");
  try {
    JoinNow(a.manager);
    FAIL() << "Initialize succeeded";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, sckerr::kNotConnected);
    EXPECT_THAT(e.description, EndsWith("ErrTrack: <-TCP-Initialize()"));
  }
  // Nothing goes out after the summary request, and the countdown never starts.
  EXPECT_THAT(lan.TextsFrom("10.0.0.5"), ElementsAre("DUMMY", "APP_REQ_SUMMARY#"));
  EXPECT_FALSE(a.manager.IsLoaded());
  EXPECT_EQ(a.manager.RequestCountdown(), 0);
}

TEST_F(InitializeTest, AStartThatTakesOverDuringTheWaitCarriesOnAlone) {
  Host& a = AddHost("10.0.0.5");
  DuringTheWait(a, [&] {
    a.manager.Terminate();
    // The inner start completes a full start of its own inside the outer one's wait.
    JoinNow(a.manager);
  });
  ShortSecond second;
  EXPECT_NO_THROW(JoinNow(a.manager));
  lan.Drain();
  EXPECT_TRUE(a.manager.IsRunning());
  EXPECT_THAT(lan.TextsFrom("10.0.0.5"),
              ElementsAre("DUMMY", "APP_REQ_SUMMARY#", "DUMMY", "APP_REQ_SUMMARY#", "APP_REQ#"));
}

TEST_F(InitializeTest, AnApplicationToldToQuitDuringTheWaitStillEndsIt) {
  Host& a = AddHost("10.0.0.5");
  // Asking the application to quit in the middle of the wait does not stop the start from
  // finishing with its counts request.
  DuringTheWait(a, [] { QCoreApplication::exit(0); });
  Start(a);
  EXPECT_THAT(lan.TextsFrom("10.0.0.5"), ElementsAre("DUMMY", "APP_REQ_SUMMARY#", "APP_REQ#"));
  // Running the application's loop once clears the quit for the tests that follow.
  QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
  QCoreApplication::exec();
}

TEST_F(InitializeTest, AnInitializeAfterTerminateStartsAfresh) {
  Host& a = AddHost("10.0.0.5");
  Start(a);
  a.manager.Terminate();
  EXPECT_FALSE(a.manager.IsRunning());
  // Terminate also switches the tick timer off, so a stopped manager gets no ticks.
  EXPECT_FALSE(a.manager.TickTimerEnabled());
  lan.ClearSent();

  Start(a);
  EXPECT_TRUE(a.manager.IsRunning());
  EXPECT_TRUE(a.manager.TickTimerEnabled());
  EXPECT_THAT(lan.TextsFrom("10.0.0.5"), ElementsAre("DUMMY", "APP_REQ_SUMMARY#", "APP_REQ#"));
  // The counters are not reset by Terminate: the two starts' requests add up to 2.
  EXPECT_EQ(a.manager.Counters().requestsSent, 2);
}

}  // namespace
}  // namespace vendrake::netmgr_test
