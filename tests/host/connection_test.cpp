// The connection and the service's start and stop in process, over the sockets of a machine alone
// on the fake LAN. Every test has a service of its own.
#include "host/connection.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <string>
#include <vector>

#include "fake_lan.h"
#include "lifelist/life_list.h"
#include "netmgr/network_manager.h"
#include "service/service.h"
#include "start_now.h"
#include "support/config.h"
#include "support/registry.h"
#include "support/trace.h"
#include "trace_lines.h"

namespace vendrake {
namespace {

using host::Connection;

class ConnectionTest : public ::testing::Test {
 protected:
  // The registry file is written before the service is pointed at it, so the first connection
  // already reads log level 3 and the log holds the level-3 entries the tests look for.
  void SetUp() override {
    TraceResetForTesting();
    ResetResTextsForTesting();
    WriteRegistry("\"LOG_LEVEL\"=dword:00000003");
    SetRegistryFile(registry_);
  }

  // Pointing the registry at nothing leaves the next test to write and set its own file.
  void TearDown() override {
    TraceResetForTesting();
    SetRegistryFile(std::nullopt);
  }

  // Rewrites the whole file with the one given line; a test calls it again to change the log level
  // between creations.
  void WriteRegistry(const std::string& logLevelLine) {
    host_test::WriteRegistryFile(registry_, dir_.Path(), {logLevelLine});
  }

  // Entries as the tests compare them, e.g. "3||Instance Count=0" or "3|1|LifeList handle=1
  // count=1".
  std::vector<std::string> Log() const { return host_test::ReadTraceEntries(dir_.File("Vendrake_LOG.txt")); }

  // The APP_INF texts that went out, in order.
  std::vector<std::string> Announced() const {
    // rfind at position 0 acts as a starts-with test: only APP_INF texts are kept, in the order
    // they were sent.
    std::vector<std::string> infs;
    for (const std::string& text : lan.TextsFrom(kMachine))
      if (text.rfind("APP_INF#", 0) == 0) infs.push_back(text);
    return infs;
  }

  // Gives 0 when there is no life list yet or any more, or no record for the name, so it may be
  // called before a start and after a shutdown.
  int32_t LocalCount(const std::string& app) const {
    const LifeList* list = service.LifeListIfAny();
    if (!list || !list->Item(app)) return 0;
    return list->Item(app)->Count();
  }

  // A connection logged on as app and started; whatever StartNow throws reaches the test.
  std::unique_ptr<Connection> Started(const std::string& app) {
    auto c = std::make_unique<Connection>(service);
    c->Initialize(app);
    StartNow(*c);
    return c;
  }

  int32_t InstanceCount() const { return service.InstanceCount(); }
  // Looks at every text from the machine, not only APP_INF ones.
  bool NothingSent() const { return lan.TextsFrom(kMachine).empty(); }

  static constexpr const char* kMachine = "10.0.0.5";
  // Declared before service, because members are built in declaration order and service takes its
  // sockets from lan.
  test_lan::FakeLan lan;
  Service service{lan.HostSockets(kMachine)};

 private:
  host_test::TempDir dir_;
  // Built after dir_, whose File() it calls.
  std::string registry_ = dir_.File("vendrake.reg");
};

// Handles follow the order of the starts, and each start or end announces the machine's count of
// that moment: 1 and 2 on the way up, then 1 and 0.
TEST_F(ConnectionTest, TwoInstancesAnnounceOneAndTwoThenOneAndZero) {
  auto first = Started("Editor");
  auto second = Started("Editor");
  EXPECT_EQ(first->Handle(), 1);
  EXPECT_EQ(second->Handle(), 2);
  first->Terminate();
  second->Terminate();
  EXPECT_EQ(Announced(), (std::vector<std::string>{"APP_INF#Editor|0|1", "APP_INF#Editor|0|2",
                                                   "APP_INF#Editor|0|1", "APP_INF#Editor|0|0"}));
  EXPECT_EQ(InstanceCount(), 0);
}

TEST_F(ConnectionTest, TerminateOfAnUnstartedConnectionLeavesTheOtherInstancesAlone) {
  auto running = Started("Editor");
  // A connection counts as an instance from its construction on, though it has not started: hence
  // 2 below.
  Connection idle(service);
  idle.Initialize("Editor");
  ASSERT_EQ(InstanceCount(), 2);
  // Only what Terminate sends is checked after this.
  lan.ClearSent();

  idle.Terminate();

  EXPECT_TRUE(Announced().empty()) << "no count went to the network";
  EXPECT_EQ(LocalCount("Editor"), 1);
  EXPECT_EQ(InstanceCount(), 1);
  ASSERT_NE(service.NetworkIfAny(), nullptr);
  EXPECT_TRUE(service.NetworkIfAny()->IsRunning());
}

// Two Terminates and a Release lower the count once, and so does a Release without any start.
TEST_F(ConnectionTest, EveryConnectionLowersTheInstanceCountExactlyOnce) {
  auto running = Started("Editor");
  {
    Connection twice(service);
    twice.Initialize("Viewer");
    StartNow(twice);
    ASSERT_EQ(InstanceCount(), 2);
    twice.Terminate();
    twice.Terminate();
    twice.Release();
    EXPECT_EQ(InstanceCount(), 1);
  }
  {
    Connection neverStarted(service);
    ASSERT_EQ(InstanceCount(), 2);
    neverStarted.Release();
    EXPECT_EQ(InstanceCount(), 1);
  }
  EXPECT_EQ(LocalCount("Editor"), 1);
}

// Releasing the last instance brings the count to 0, which shuts the service down: life list and
// census are gone, and the log goes straight on to the service's end and its closing line.
TEST_F(ConnectionTest, AConnectionReleasedWithoutStartingShutsTheServiceDown) {
  Connection c(service);
  c.Initialize("Editor");
  c.Release();
  EXPECT_EQ(InstanceCount(), 0);
  EXPECT_EQ(service.LifeListIfAny(), nullptr);
  EXPECT_EQ(service.CensusIfAny(), nullptr);
  std::vector<std::string> log = Log();
  auto count = std::find(log.begin(), log.end(), "3||Instance Count=0");
  ASSERT_NE(count, log.end());
  ASSERT_NE(count + 1, log.end());
  EXPECT_EQ(*(count + 1), "3||Terminating Vendrake ...");
  EXPECT_EQ(log.back().rfind("0||------ ", 0), 0u) << "the log's closing line";
}

TEST_F(ConnectionTest, ReleasingAStartedConnectionTerminatesIt) {
  auto c = Started("Editor");
  c->Release();
  EXPECT_EQ(Announced().back(), "APP_INF#Editor|0|0");
  EXPECT_EQ(InstanceCount(), 0);
}

// A # or | in the name, or a name of 300 characters, is refused before filing: handle 0, no
// record, nothing sent.
TEST_F(ConnectionTest, NamesTheWireCannotCarryAreRefusedWithErrorFiveBeforeAnythingIsFiled) {
  for (const std::string& name : {std::string("Ed#itor"), std::string("Ed|itor"), std::string(300, 'x')}) {
    Connection c(service);
    c.Initialize(name);
    try {
      StartNow(c);
      ADD_FAILURE() << name << " was accepted";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.number, err::kInvalidProcedureCall) << name;
      EXPECT_EQ(e.source, "Vendrake");
      EXPECT_NE(e.description.find("application name"), std::string::npos) << e.description;
    }
    EXPECT_EQ(c.Handle(), 0);
    EXPECT_EQ(LocalCount(name), 0);
    c.Release();
  }
  EXPECT_TRUE(NothingSent()) << "nothing went to the network";
}

// Without Initialize the name is empty, and it goes out as is: "APP_INF#|0|1".
TEST_F(ConnectionTest, AClientThatNeverLoggedOnCountsUnderTheEmptyName) {
  Connection c(service);
  StartNow(c);
  EXPECT_EQ(c.Handle(), 1);
  EXPECT_EQ(LocalCount(""), 1);
  EXPECT_EQ(Announced(), (std::vector<std::string>{"APP_INF#|0|1"}));
  c.Release();
}

TEST_F(ConnectionTest, APortInUseFailsWith80040204AndLeavesTheConnectionUnstarted) {
  // Another program holds the census port.
  std::unique_ptr<DatagramSocket> squatter = lan.HostSockets(kMachine)();
  squatter->Bind(kCensusPort, "");
  Connection c(service);
  c.Initialize("Editor");
  try {
    StartNow(c);
    FAIL() << "the start succeeded";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, kNetworkStartError);
    EXPECT_EQ(e.source, "Vendrake");
    // The caught socket error 10048 in hex, and the manager's step in the chain.
    EXPECT_NE(e.description.find("2740"), std::string::npos) << e.description;
    EXPECT_NE(e.description.find("TCP-Initialize"), std::string::npos) << e.description;
    EXPECT_NE(e.description.find("StartNetworkValidation"), std::string::npos) << e.description;
  }
  EXPECT_EQ(c.Handle(), 0);
  EXPECT_EQ(LocalCount("Editor"), 0);

  // The client may call again once the port is free.
  squatter.reset();
  // The same connection, unstarted after the failure, starts now and gets handle 1, since nothing
  // was filed before.
  StartNow(c);
  EXPECT_EQ(c.Handle(), 1);
  c.Release();
}

TEST_F(ConnectionTest, ASecondStartOfAStartedConnectionDoesNothing) {
  auto c = Started("Editor");
  // A repeated start writes no log entry and files nothing more.
  size_t before = Log().size();
  StartNow(*c);
  EXPECT_EQ(Log().size(), before);
  EXPECT_EQ(c->Handle(), 1);
  EXPECT_EQ(LocalCount("Editor"), 1);
  c->Release();
}

// After the shutdown the new start begins at handle 1 again, while the log file is kept: the level
// line occurs once and the version stays the second entry.
TEST_F(ConnectionTest, AStartUpAfterShutdownKeepsTheLogAndBeginsWithEmptyTables) {
  Started("Editor")->Release();
  auto again = Started("Viewer");
  EXPECT_EQ(again->Handle(), 1);
  again->Release();
  std::vector<std::string> log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "0||Level=3"), 1);
  EXPECT_EQ(log[1], "0||Vendrake V3.61.02");
}

// The constructor throws for a log level that is not a dword; trying twice shows that a failed
// creation leaves no instance counted and opens no log.
TEST_F(ConnectionTest, AnUnreadableLogLevelFailsTheCreationAndLeavesNoInstanceCounted) {
  WriteRegistry("\"LOG_LEVEL\"=\"abc\"");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      Connection c(service);
      FAIL() << "the creation succeeded";
    } catch (const ServiceError& e) {
      EXPECT_EQ(e.number, err::kTypeMismatch);
    }
    EXPECT_EQ(InstanceCount(), 0) << "attempt " << attempt;
  }
  EXPECT_TRUE(Log().empty());

  // Once the value is readable, the next creation starts the service: the log opens.
  WriteRegistry("\"LOG_LEVEL\"=dword:00000003");
  auto c = Started("Editor");
  EXPECT_EQ(InstanceCount(), 1);
  std::vector<std::string> log = Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[1], "0||Vendrake V3.61.02");
  c->Release();
  EXPECT_EQ(InstanceCount(), 0);
}

TEST_F(ConnectionTest, AClientThatEndsWhileAnotherStartWaitsForItsPeersLeavesThatStartItsManager) {
  Connection editor(service);
  editor.Initialize("Editor");
  std::unique_ptr<Connection> quick;
  // Runs inside Editor's start, while it waits for the peers' summary.
  QTimer::singleShot(0, [&] {
    quick = Started("Quick");
    quick->Terminate();
  });
  StartNow(editor);
  ASSERT_NE(quick, nullptr) << "Quick did not run inside the wait";

  EXPECT_NE(editor.Handle(), 0);
  EXPECT_EQ(LocalCount("Editor"), 1);
  ASSERT_NE(service.NetworkIfAny(), nullptr);
  EXPECT_TRUE(service.NetworkIfAny()->IsRunning());
  // Quick's change goes out once more within the wait, with the count of that moment.
  EXPECT_EQ(Announced(), (std::vector<std::string>{"APP_INF#Quick|0|1", "APP_INF#Quick|0|0",
                                                   "APP_INF#Quick|0|0", "APP_INF#Editor|0|1"}));
  quick->Release();

  // With nothing filed and no start waiting, the last end stops the manager.
  editor.Terminate();
  // With Quick released and Editor ended, nothing is filed and no start waits, so the manager
  // stops.
  EXPECT_FALSE(service.NetworkIfAny()->IsRunning());
  editor.Release();
}

TEST_F(ConnectionTest, TerminateOpensWithTheApplicationNameRightAfterTheThreeDots) {
  Started("Editor")->Terminate();
  std::vector<std::string> log = Log();
  // Exactly one such entry, under handle 1, with the name directly after "...".
  EXPECT_EQ(std::count(log.begin(), log.end(), "3|1|Terminating Vendrake connection, Application=...Editor"),
            1);
}

TEST_F(ConnectionTest, LicenseApplicationNameIsTheNameAsPassed) {
  Connection c(service);
  EXPECT_EQ(c.LicenseApplicationName(), "");
  c.Initialize("eDiToR");
  EXPECT_EQ(c.LicenseApplicationName(), "eDiToR");
  c.Release();
}

// Only the second start writes a "Running apps net count" entry, under its handle 2; the first
// writes none.
TEST_F(ConnectionTest, TheNetCountLineShowsTheCensusBeforeTheClientIsAnnounced) {
  auto first = Started("Editor");
  auto second = Started("Editor");
  std::vector<std::string> log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "3|1|LifeList handle=1   count=1"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "3|2|LifeList handle=2   count=2"), 1);
  EXPECT_EQ(std::count(log.begin(), log.end(), "3|2|Running apps net count handle=1"), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& e) { return e.rfind("3|1|Running apps net count", 0) == 0; }),
            0);
}

// What a feature attached to the service hears.
struct Follower : CensusObserver, ServiceObserver {
  std::vector<std::string> heard;
  bool refuse = false;

  void OnCensusChanged(std::span<const CountChange> changes) override {
    std::string line = "census";
    for (const CountChange& c : changes)
      line += " " + c.application + "@" + c.machine + ":" + std::to_string(c.oldCount) + "->" +
              std::to_string(c.newCount) + "/" + std::to_string(c.netCount);
    heard.push_back(line);
  }
  void OnServiceStarted() override { heard.push_back("started"); }
  void OnServiceStopped() override { heard.push_back("stopped"); }
  void OnInstanceStarting(const InstanceInfo& i) override {
    // The uid is printed as a number, or "-" when the identity carries none.
    heard.push_back("starting " + i.application + " " + std::to_string(i.handle) + " " + i.client.uniqueName +
                    " " + (i.client.uid ? std::to_string(*i.client.uid) : "-"));
    if (refuse) throw ServiceError(static_cast<int32_t>(0x80040205u), "Vendrake", "refused");
  }
  void OnInstanceStarted(const InstanceInfo& i) override {
    heard.push_back("started " + i.application + " " + std::to_string(i.handle));
  }
  void OnInstanceEnded(const InstanceInfo& i) override {
    heard.push_back("ended " + i.application + " " + std::to_string(i.handle));
  }
};

// The expected order: the service starts, the instance is heard starting with handle 0 before it
// is filed, the census change, started with handle 1, then the reverse and the service's stop.
TEST_F(ConnectionTest, AFeatureAttachedToTheServiceFollowsItsLifeTheInstancesAndTheCensus) {
  Follower follower;
  service.AddCensusObserver(&follower);
  service.AddServiceObserver(&follower);
  {
    // A client identity with unique name ":1.42" and uid 1000; its third field is left empty.
    Connection c(service, ClientIdentity{":1.42", 1000, std::nullopt});
    c.Initialize("Editor");
    StartNow(c);
    c.Release();
  }
  // Removed before the follower goes out of scope.
  service.RemoveCensusObserver(&follower);
  service.RemoveServiceObserver(&follower);

  EXPECT_EQ(follower.heard, (std::vector<std::string>{
                                "started",
                                "starting Editor 0 :1.42 1000",
                                "census Editor@10.0.0.5:0->1/1",
                                "started Editor 1",
                                "census Editor@10.0.0.5:1->0/0",
                                "ended Editor 1",
                                "stopped",
                            }));
  // The census is released with the service's stop.
  EXPECT_EQ(service.CensusIfAny(), nullptr);
}

// The observer's error reaches the client unchanged, and since it is thrown while starting, no
// handle is given, nothing is filed and nothing is announced.
TEST_F(ConnectionTest, AFeatureThatRefusesAStartKeepsTheInstanceFromBeingFiledOrAnnounced) {
  Follower follower;
  follower.refuse = true;
  service.AddServiceObserver(&follower);
  Connection c(service);
  c.Initialize("Editor");
  try {
    StartNow(c);
    FAIL() << "the start was not refused";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, static_cast<int32_t>(0x80040205u));
    EXPECT_EQ(e.description, "refused");
  }
  EXPECT_EQ(c.Handle(), 0);
  EXPECT_EQ(LocalCount("Editor"), 0);
  EXPECT_TRUE(Announced().empty());
  // Once the feature lets it, the same client starts.
  follower.refuse = false;
  StartNow(c);
  EXPECT_EQ(c.Handle(), 1);
  service.RemoveServiceObserver(&follower);
  c.Release();
}

TEST_F(ConnectionTest, AServiceStoppedAndStartedAgainHearsTheOldCensusGoAndBeginsEmpty) {
  auto first = Started("Editor");
  // A datagram from another machine; Drain delivers it so the census holds Calc before the
  // release.
  lan.InjectText("10.0.0.7", "APP_INF#Calc|0|3");
  lan.Drain();
  ASSERT_NE(service.CensusIfAny(), nullptr);
  ASSERT_NE(service.CensusIfAny()->Item("Calc"), nullptr);
  Follower follower;
  service.AddCensusObserver(&follower);
  first->Release();
  // The end of Editor, then everything the released census still held.
  EXPECT_EQ(follower.heard,
            (std::vector<std::string>{"census Editor@10.0.0.5:1->0/0", "census Calc@10.0.0.7:3->0/0"}));
  service.RemoveCensusObserver(&follower);

  auto again = Started("Viewer");
  EXPECT_EQ(again->Handle(), 1);
  // The new service's census starts empty: Calc from the old one is not there.
  EXPECT_EQ(service.CensusIfAny()->Item("Calc"), nullptr);
  again->Release();
}

}  // namespace
}  // namespace vendrake
