// Stopping and unloading the manager: the shut-down announcement, errors that Terminate swallows,
// and the form that comes back in its initial state while its fields keep their values.
#include <cctype>

#include "census/protocol.h"
#include "netmgr_test_env.h"

namespace vendrake::netmgr_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

constexpr const char* kSelf = "10.0.0.5";
constexpr const char* kPeer = "10.0.0.7";

using LifecycleTest = NetMgrTest;

// Joins level, source and text with bars so a whole trace entry compares as one string; a line
// with no source reads like 4||TIC disabled!.
std::vector<std::string> Lines(const std::vector<TraceLine>& trace) {
  std::vector<std::string> lines;
  for (const TraceLine& line : trace)
    lines.push_back(std::to_string(line.level) + "|" + line.source + "|" + line.text);
  return lines;
}

TEST_F(LifecycleTest, TerminateAnnouncesCountZeroStopsTheTimerAndClosesTheSockets) {
  Host& a = AddHost(kSelf);
  Host& b = AddHost(kPeer);
  StartAll();
  a.Refresh("Calc", 2);
  b.Refresh("Edit", 1);
  lan.Drain();
  // Clearing what was sent and taking TraceCount here leaves only what Terminate produces.
  lan.ClearSent();
  size_t traced = TraceCount();

  a.manager.Terminate();
  // Twice: nothing can be sent later, and a peer that misses the goodbye counts this machine on.
  EXPECT_THAT(lan.TextsFrom(kSelf), ElementsAre("APP_RES#Calc|0|0", "APP_RES#Calc|0|0"));
  std::vector<std::string> lines = Lines(TraceFrom(traced));
  // Nine lines: the Terminating line, whose hex number varies, is matched by a regex, and the
  // other eight in order.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_THAT(lines[0], MatchesRegex("3\\|\\|Terminating TCP-Manager \\.\\.\\. [0-9A-F]+"));
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 1, lines.end()),
              ElementsAre("4||TIC disabled!", "4||Send_MachineDown...", "4|10.0.0.5|<- APP_RES#Calc|0|0",
                          "4|10.0.0.5|<- APP_RES#Calc|0|0", "4||Send_MachineDown exit!",
                          "4||Closing WinSockSend...", "4||Closing WinSockReceive...", "3||WinSock closed!"));
  EXPECT_FALSE(a.manager.IsRunning());
  EXPECT_FALSE(a.manager.TickTimerEnabled());
  EXPECT_EQ(lan.OpenSocketsOn(kSelf, kCensusPort), 0);
  // The fields stay as they were (a, the lower address, kept the cycle when both started).
  EXPECT_EQ(a.manager.LocalIP(), kSelf);
  EXPECT_EQ(a.manager.RequestCountdown(), 45);

  // b only now hears a's goodbye: both copies count as answers, and with a's Calc at 0 only Edit
  // remains in b's census.
  lan.Drain();
  EXPECT_EQ(Dump(b.census), "Edit=1[10.0.0.7:1];");
  EXPECT_EQ(b.manager.Counters().answersReceived, 2);
  // The announcement is not counted by its sender.
  EXPECT_EQ(a.manager.Counters().requestsAnswered, 2);
}

TEST_F(LifecycleTest, TerminateSendsNothingWhenNoLocalRecordIsLeft) {
  Host& a = AddHost(kSelf);
  Start(a);
  a.Refresh("Calc", 1);
  // A count of 0 removes the local record, so Send_MachineDown finds nothing to announce but still
  // traces its exit line.
  a.Refresh("Calc", 0);
  lan.ClearSent();
  a.manager.Terminate();
  EXPECT_THAT(lan.Sent(), IsEmpty());
  EXPECT_THAT(TraceTexts(4, ""), ::testing::Contains("Send_MachineDown exit!"));
}

TEST_F(LifecycleTest, TerminateOnClosedSocketsIgnoresEveryErrorAndRunsEveryStep) {
  Host& a = AddHost(kSelf);
  Start(a);
  a.manager.Terminate();
  a.RunsHere("Calc", 1);
  // A second Terminate after the first closed the sockets, with Calc put in place locally and
  // failClose set, must not throw.
  lan.failClose = true;
  size_t traced = TraceCount();

  EXPECT_NO_THROW(a.manager.Terminate());
  std::vector<std::string> lines = Lines(TraceFrom(traced));
  // Drops the Terminating line, whose number varies.
  lines.erase(lines.begin());
  // The failed announcement ends SendMachineDown without its exit line; the rest still runs.
  EXPECT_THAT(lines,
              ElementsAre("4||TIC disabled!", "4||Send_MachineDown...", "4|10.0.0.5|<- APP_RES#Calc|0|0",
                          "4||Closing WinSockSend...", "4||Closing WinSockReceive...", "3||WinSock closed!"));
}

// A manager that never joined still reaches WinSock closed! without throwing.
TEST_F(LifecycleTest, TerminateOfAManagerNeverStartedRaisesNothing) {
  Host& a = AddHost(kSelf);
  EXPECT_NO_THROW(a.manager.Terminate());
  EXPECT_THAT(TraceTexts(3, ""), ::testing::Contains("WinSock closed!"));
}

// Loaded but not started: the tick timer already runs, the countdown is 0, the counters are zero,
// and one view exists but is not shown.
TEST_F(LifecycleTest, ANewManagerIsLoadedWithClosedSocketsAndAnIdleTimer) {
  Host& a = AddHost(kSelf, FakeViewFactory(view));
  EXPECT_TRUE(a.manager.IsLoaded());
  EXPECT_FALSE(a.manager.IsRunning());
  EXPECT_TRUE(a.manager.TickTimerEnabled());
  EXPECT_EQ(a.manager.RequestCountdown(), 0);
  EXPECT_EQ(a.manager.Counters(), NetworkCounters{});
  EXPECT_EQ(view.alive, 1);
  EXPECT_FALSE(view.shown);
  EXPECT_EQ(a.manager.View() != nullptr, true);
}

TEST_F(LifecycleTest, UnloadDestroysTheControlsAndTheNextCallBringsThemBackInTheirInitialState) {
  // DISPLAY_LICENSEMONITOR at 1 makes Start show the view; Unload then destroys it and zeroes the
  // counters.
  WriteRegistry("", "dword:00000001");
  Host& a = AddHost(kSelf, FakeViewFactory(view));
  Start(a);
  ASSERT_TRUE(view.shown);
  ASSERT_EQ(a.manager.Counters().requestsSent, 1);

  a.manager.Unload();
  EXPECT_FALSE(a.manager.IsLoaded());
  EXPECT_EQ(view.alive, 0);
  EXPECT_EQ(a.manager.View(), nullptr);
  EXPECT_EQ(lan.OpenSocketsOn(kSelf, kCensusPort), 0);
  EXPECT_EQ(a.manager.Counters().requestsSent, 0);

  a.manager.OnDatagram("", "10.0.0.7");  // any call on the manager loads it again
  EXPECT_TRUE(a.manager.IsLoaded());
  EXPECT_EQ(view.made, 2);
  EXPECT_EQ(view.alive, 1);
  EXPECT_FALSE(view.shown);
  EXPECT_TRUE(a.manager.TickTimerEnabled());
  EXPECT_FALSE(a.manager.IsRunning());
  EXPECT_EQ(a.manager.Counters(), NetworkCounters{});
  EXPECT_EQ(a.manager.LocalIP(), kSelf);
  EXPECT_EQ(a.manager.RequestCountdown(), 45);
  EXPECT_TRUE(a.manager.SummaryTaken());
}

// Stopping and unloading twice in a row must not throw.
TEST_F(LifecycleTest, TheServiceShutdownStopsAndUnloadsTwiceWithoutAnError) {
  Host& a = AddHost(kSelf);
  Start(a);
  a.Refresh("Calc", 1);
  a.manager.Terminate();
  a.manager.Unload();
  size_t traced = TraceCount();
  EXPECT_NO_THROW(a.manager.Terminate());
  a.manager.Unload();
  EXPECT_FALSE(a.manager.IsLoaded());
  // The second stop finds closed sockets: its announcement fails and is ignored.
  EXPECT_THAT(Lines(TraceFrom(traced)).back(), "3||WinSock closed!");
}

// Two Terminates of a manager never started, with Unload between them, must write the same
// Terminating line, number included.
TEST_F(LifecycleTest, TerminateShowsTheSameNumberBeforeAndAfterUnloading) {
  Host& a = AddHost(kSelf);
  a.manager.Terminate();
  a.manager.Unload();
  a.manager.Terminate();
  std::vector<std::string> firstLines;
  for (const std::string& text : TraceTexts(3, ""))
    if (text.rfind("Terminating TCP-Manager ... ", 0) == 0) firstLines.push_back(text);
  ASSERT_EQ(firstLines.size(), 2u);
  EXPECT_EQ(firstLines[0], firstLines[1]);
}

// After Unload, a new Start shows the view again and counts its first request from zero, in both
// the manager and the view.
TEST_F(LifecycleTest, AfterUnloadingAStartShowsTheWindowAgainAndCountsFromZero) {
  WriteRegistry("", "dword:00000001");
  Host& a = AddHost(kSelf, FakeViewFactory(view));
  Start(a);
  a.manager.Terminate();
  a.manager.Unload();
  Start(a);
  EXPECT_TRUE(view.shown);
  EXPECT_TRUE(a.manager.IsRunning());
  EXPECT_EQ(a.manager.Counters().requestsSent, 1);
  EXPECT_EQ(view.counters.requestsSent, 1);
}

}  // namespace
}  // namespace vendrake::netmgr_test
