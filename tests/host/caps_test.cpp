// Caps at the start of an instance, with the limits attached to a service in process over the
// sockets of a machine alone on the fake LAN: a refused start files and sends nothing, a warned one
// goes on, and without a Limits key the service does and writes exactly what it did without caps.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "census/running_apps.h"
#include "fake_lan.h"
#include "host/connection.h"
#include "lifelist/life_list.h"
#include "limits/service_limits.h"
#include "limits/start_gate.h"
#include "service/service.h"
#include "start_now.h"
#include "support/config.h"
#include "support/registry.h"
#include "support/service_error.h"
#include "support/trace.h"
#include "trace_lines.h"

namespace vendrake {
namespace {

using host::Connection;

constexpr const char* kMachine = "10.0.0.5";
const std::string kLogLevel = "\"LOG_LEVEL\"=dword:00000003";

std::string Caps(const std::string& action, const std::string& cap) {
  return "\"LIMIT_ACTION\"=\"" + action +
         "\"\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\r\n" + "\"Editor\"=dword:" + cap;
}

// One machine's run: a service on the fake LAN, the limits attached to it unless told otherwise.
class Machine {
 public:
  explicit Machine(bool withLimits) {
    if (withLimits) limits = std::make_unique<ServiceLimits>(service);
  }
  std::unique_ptr<Connection> LoggedOn(const std::string& app) {
    auto c = std::make_unique<Connection>(service);
    c->Initialize(app);
    return c;
  }
  std::vector<std::string> Sent() const { return lan.TextsFrom(kMachine); }
  int32_t LocalCount(const std::string& app) const {
    const LifeList* list = service.LifeListIfAny();
    return list && list->Item(app) ? list->Item(app)->Count() : 0;
  }

  test_lan::FakeLan lan;
  Service service{lan.HostSockets(kMachine)};
  std::unique_ptr<ServiceLimits> limits;
};

class CapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceResetForTesting();
    ResetResTextsForTesting();
    SetRegistryFile(registry_);
  }
  void TearDown() override {
    TraceResetForTesting();
    SetRegistryFile(std::nullopt);
  }
  void Settings(const std::string& lines) { host_test::WriteRegistryFile(registry_, dir_.Path(), {lines}); }
  std::vector<std::string> Log() const { return host_test::ReadTraceEntries(dir_.File("Vendrake_LOG.txt")); }
  void ClearLog() const { std::filesystem::remove(dir_.File("Vendrake_LOG.txt")); }
  bool Logged(const std::string& text) const {
    for (const std::string& entry : Log())
      if (entry.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  host_test::TempDir dir_;
  std::string registry_ = dir_.File("vendrake.reg");
};

TEST_F(CapsTest, AStartAtTheCapIsRefusedWithTheCapErrorFilesAndSendsNothingAndMayTryAgain) {
  Settings(kLogLevel + "\r\n" + Caps("refuse", "00000001"));
  Machine m(true);
  auto first = m.LoggedOn("Editor");
  StartNow(*first);
  auto second = m.LoggedOn("EDITOR");
  const size_t sent = m.Sent().size();
  try {
    StartNow(*second);
    FAIL() << "the start at the cap went through";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, kStartRefusedError);
    EXPECT_NE(e.description.find("EDITOR may run 1 instances at a time on the network and 1 are running"),
              std::string::npos)
        << e.description;
  }
  EXPECT_EQ(second->Handle(), 0);
  EXPECT_EQ(m.LocalCount("Editor"), 1);
  EXPECT_EQ(m.Sent().size(), sent) << "the refused start sent something";
  EXPECT_TRUE(Logged("Cap of EDITOR reached: 1 running, cap 1; start refused!"));
  EXPECT_EQ(m.limits->Tracker().Figures().at(0).refusedStarts, 1u);

  // The first ends; the refused connection, still logged on, is let in.
  first->Terminate();
  StartNow(*second);
  EXPECT_NE(second->Handle(), 0);
  EXPECT_EQ(m.Sent().back(), "APP_INF#EDITOR|0|1");
}

TEST_F(CapsTest, AWarnedStartIsFiledAndAnnouncedAndOpensAnOverdraft) {
  Settings(kLogLevel + "\r\n" + Caps("warn", "00000001"));
  Machine m(true);
  auto first = m.LoggedOn("Editor");
  StartNow(*first);
  auto second = m.LoggedOn("Editor");
  StartNow(*second);
  EXPECT_EQ(m.LocalCount("Editor"), 2);
  EXPECT_EQ(m.Sent().back(), "APP_INF#Editor|0|2");
  EXPECT_TRUE(Logged("Cap of Editor reached: 1 running, cap 1; started with a warning!"));
  EXPECT_TRUE(Logged("Overdraft of Editor: 2 running, cap 1...")) << ::testing::PrintToString(Log());
  // The service stops with the overdraft open: its end is written before the log closes.
  second->Terminate();
  first->Terminate();
  ASSERT_EQ(m.service.InstanceCount(), 0);
  EXPECT_TRUE(Logged("Overdraft of Editor over after 0 s: peak 2, cap 1, now 0!"))
      << ::testing::PrintToString(Log());
}

// A machine that has just started holds a summary's total and, until its request round closes, the
// records of the machines that answer on top of it. The start decides by the records.
TEST_F(CapsTest, AStartDecidesByTheMachinesRecordsNotBySummaryTotalsBesideThem) {
  Settings(kLogLevel + "\r\n" + Caps("refuse", "00000002"));
  Machine m(true);
  auto keeper = m.LoggedOn("Calc");
  StartNow(*keeper);
  RunningApps& census = m.service.Census();
  census.Add("Editor");
  census.Item("Editor")->SetValue("", 1);          // the summary: one runs, on 10.0.0.7
  census.Item("Editor")->SetValue("10.0.0.7", 1);  // 10.0.0.7's answer, on top of it
  ASSERT_EQ(census.Item("Editor")->NetCount(), 2);
  auto editor = m.LoggedOn("Editor");
  EXPECT_NO_THROW(StartNow(*editor));
  EXPECT_EQ(m.LocalCount("Editor"), 1);
}

// Instances filed again after a restart were admitted before: inside the refile window they pass a
// cap that refuses, up to the cap's count of them; beyond that count, once the window has closed,
// or when they claim a start after the service's own, they are starts like any other.
TEST_F(CapsTest, RefiledInstancesPassTheCapOnlyInsideTheWindowAndUpToTheCapsCount) {
  Settings(kLogLevel + "\r\n" + Caps("refuse", "00000002"));
  const int64_t daemonStartMs = 1'700'000'000'000;
  const int64_t before = daemonStartMs - 60'000;
  struct Case {
    const char* what;
    bool windowOpen;
    int64_t startedAtMs;
    std::vector<bool> kept;  // per refile in turn; refused ones are not kept
    std::vector<bool> refused;
  };
  const Case cases[] = {
      {"in the window: two pass the cap of 2, the third is a start at the cap",
       true,
       before,
       {true, true, false},
       {false, false, true}},
      {"window closed: each is a start, the third refused",
       false,
       before,
       {false, false, false},
       {false, false, true}},
      {"started after the service: a start",
       true,
       daemonStartMs + 1,
       {false, false, false},
       {false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Machine m(true);
    if (c.windowOpen) {
      m.service.OpenRefileWindow(INT64_MAX, daemonStartMs);
    } else {
      m.service.OpenRefileWindow(0, daemonStartMs);
    }
    // The census of a restarted machine holds only what it has filed again so far.
    std::vector<std::unique_ptr<Connection>> instances;
    for (size_t i = 0; i < c.kept.size(); ++i) {
      auto instance = m.LoggedOn("Editor");
      bool refused = false;
      bool kept = false;
      try {
        kept = RefileNow(*instance, c.startedAtMs);
      } catch (const ServiceError& e) {
        EXPECT_EQ(e.number, kStartRefusedError);
        refused = true;
      }
      EXPECT_EQ(kept, c.kept[i]) << "refile " << i;
      EXPECT_EQ(refused, c.refused[i]) << "refile " << i;
      EXPECT_EQ(instance->Handle() != 0, !refused) << "refile " << i;
      instances.push_back(std::move(instance));
    }
    EXPECT_EQ(m.LocalCount("Editor"), 2);
  }
}

// Errors that are not the cap's reach the client as they did.
TEST_F(CapsTest, ANameTheCensusCannotCarryIsRefusedWithItsOwnErrorAtTheCap) {
  Settings(kLogLevel + "\r\n" +
           "\"LIMIT_ACTION\"=\"refuse\"\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]"
           "\r\n\"Bad#Name\"=dword:00000000");
  Machine m(true);
  auto c = m.LoggedOn("Bad#Name");
  try {
    StartNow(*c);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, err::kInvalidProcedureCall);
  }
}

// The same lives with and without the limits attached, no Limits key: the same datagrams and the
// same log, entry for entry.
TEST_F(CapsTest, WithoutALimitsKeyTheServiceSendsAndWritesExactlyWhatItDidWithoutLimits) {
  Settings(kLogLevel + "\r\n\"LIMIT_ACTION\"=\"refuse\"");
  auto run = [&](bool withLimits) {
    TraceResetForTesting();
    Machine m(withLimits);
    auto a = m.LoggedOn("Editor");
    StartNow(*a);
    auto b = m.LoggedOn("Editor");
    StartNow(*b);
    auto c = m.LoggedOn("Calc");
    StartNow(*c);
    for (auto* ending : {a.get(), b.get(), c.get()}) ending->Terminate();
    return m.Sent();
  };
  std::vector<std::string> without = run(false);
  std::vector<std::string> logWithout = Log();
  ClearLog();
  std::vector<std::string> with = run(true);
  EXPECT_EQ(with, without);
  ASSERT_FALSE(logWithout.empty());
  // The manager's line names its own address in memory, and the log's opening and closing lines
  // the time of day: both differ from run to run.
  auto general = [](std::vector<std::string> log) {
    for (std::string& entry : log) {
      size_t at = entry.find("Terminating TCP-Manager ... ");
      if (at != std::string::npos)
        entry = entry.substr(0, at + std::strlen("Terminating TCP-Manager ... ")) + "*";
      if (size_t time = entry.find("||------ "); time != std::string::npos)
        entry = entry.substr(0, time) + "||------ (time) ------";
    }
    return log;
  };
  EXPECT_EQ(host_test::CompareEntries(general(logWithout), general(Log())), "");
}

// A start begun without waiting for its end: its outcome, once it has one.
struct PendingStart {
  std::optional<std::exception_ptr> ended;
  void Begin(Connection& c, std::optional<int32_t> waitSeconds = std::nullopt) {
    c.StartWaiting(waitSeconds, [this](std::exception_ptr failed) { ended = failed; });
  }
  int32_t Error() const {
    try {
      if (ended && *ended) std::rethrow_exception(*ended);
    } catch (const ServiceError& e) {
      return e.number;
    }
    return 0;
  }
};

// Serves the event loop until done says so, or a few seconds have passed.
template <class Done>
bool ServeUntil(Done done, int ms = 5000) {
  QDeadlineTimer deadline(ms);
  while (!done() && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  return done();
}

void ServeFor(int ms) {
  QDeadlineTimer deadline(ms);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
}

TEST_F(CapsTest, UnderQueueAStartAtTheCapWaitsInLineAndIsFiledWhenASeatFreesFirstComeFirstServed) {
  Settings(kLogLevel + "\r\n" + Caps("queue", "00000001"));
  Machine m(true);
  auto first = m.LoggedOn("Editor");
  StartNow(*first);
  auto second = m.LoggedOn("Editor");
  auto third = m.LoggedOn("editor");
  PendingStart two, three;
  two.Begin(*second);
  three.Begin(*third);
  ServeFor(100);
  EXPECT_FALSE(two.ended);
  EXPECT_FALSE(three.ended);
  EXPECT_EQ(m.LocalCount("Editor"), 1);
  std::vector<WaitingStart> line = m.limits->Line();
  ASSERT_EQ(line.size(), 2u);
  EXPECT_EQ(line[0].place, 1u);
  EXPECT_EQ(line[1].place, 2u);
  EXPECT_EQ(line[1].application, "editor");
  EXPECT_TRUE(Logged("Cap of Editor reached: 1 running, cap 1; waiting, place 1 in line..."));
  EXPECT_TRUE(Logged("Cap of editor reached: 1 running, cap 1; waiting, place 2 in line..."));

  // The first ends: the network manager stays for the waiters, and the head of the line goes in.
  first->Terminate();
  ASSERT_TRUE(ServeUntil([&] { return two.ended.has_value(); }));
  EXPECT_EQ(two.Error(), 0);
  EXPECT_NE(second->Handle(), 0);
  EXPECT_FALSE(three.ended);
  EXPECT_EQ(m.LocalCount("Editor"), 1);
  EXPECT_TRUE(Logged("Seat of Editor free after 0 s in line; starting!"));
  second->Terminate();
  ASSERT_TRUE(ServeUntil([&] { return three.ended.has_value(); }));
  EXPECT_EQ(three.Error(), 0);
  EXPECT_TRUE(m.limits->Line().empty());
  third->Terminate();
}

TEST_F(CapsTest, UnderQueueAWaitThatRunsOutIsRefusedWithTheCapErrorAndAClientGoneLeavesTheLine) {
  Settings(kLogLevel + "\r\n" + Caps("queue", "00000001"));
  Machine m(true);
  auto first = m.LoggedOn("Editor");
  StartNow(*first);
  // A wait of zero: refused at once, as LIMIT_ACTION refuse would.
  auto now = m.LoggedOn("Editor");
  PendingStart refused;
  refused.Begin(*now, 0);
  ASSERT_TRUE(ServeUntil([&] { return refused.ended.has_value(); }));
  EXPECT_EQ(refused.Error(), kStartRefusedError);
  EXPECT_EQ(now->Handle(), 0);
  // A wait of a second: refused once the second has passed (the line is looked at every second).
  PendingStart timed;
  timed.Begin(*now, 1);
  ServeFor(1100);
  m.limits->Tick();
  ASSERT_TRUE(ServeUntil([&] { return timed.ended.has_value(); }));
  EXPECT_EQ(timed.Error(), kStartRefusedError);
  EXPECT_TRUE(Logged("Cap of Editor reached: 1 running, cap 1; start refused after 1 s in line!"));
  EXPECT_EQ(m.limits->Tracker().Figures().at(0).refusedStarts, 2u);

  // A waiter whose client leaves: its start ends with an error, nothing is filed, and the one
  // behind it takes the seat when it frees.
  auto gone = m.LoggedOn("Editor");
  auto next = m.LoggedOn("Editor");
  PendingStart left, after;
  left.Begin(*gone);
  after.Begin(*next);
  ServeFor(50);
  gone->AbandonStart();
  ASSERT_TRUE(left.ended.has_value());
  EXPECT_NE(left.Error(), 0);
  gone->Release(InstanceEnding::kClientLeft);
  EXPECT_TRUE(Logged("Start of Editor left the line after 0 s: its client is gone"));
  ASSERT_EQ(m.limits->Line().size(), 1u);
  EXPECT_EQ(m.limits->Line()[0].place, 1u);
  first->Terminate();
  ASSERT_TRUE(ServeUntil([&] { return after.ended.has_value(); }));
  EXPECT_EQ(after.Error(), 0);
  EXPECT_EQ(m.LocalCount("Editor"), 1);
  next->Terminate();
}

}  // namespace
}  // namespace vendrake
