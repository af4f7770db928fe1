// vendrakectl and the client library against the real daemon, on a sandbox LAN of two hosts set up
// by lan_tools_test.sh. This program runs inside host 1; host 2 is reached through its bus.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "spawn.h"
#include "vendrake/client.h"

namespace vendrake {
namespace {

using test::Finished;
using test::RunToEnd;
using test::Spawned;
using namespace std::chrono_literals;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

struct Host {
  std::string bus;
  std::string address;
};

Host HostOf(int i) {
  std::string n = std::to_string(i);
  return {Env(("VENDRAKE_TOOLS_BUS" + n).c_str()), Env(("VENDRAKE_TOOLS_ADDR" + n).c_str())};
}

// The count of app on machine in the census of a host; 0 when it has no such record.
int32_t CountOn(const CensusSnapshot& census, const std::string& app, const std::string& machine) {
  for (const ApplicationCount& a : census.Applications) {
    if (a.Name != app) continue;
    for (const MachineCount& m : a.Machines) {
      if (m.IPAddress == machine) return m.AppCount;
    }
  }
  return 0;
}

// Follows the host's Changed signals until the census satisfies done; false when it has not
// within the limit (ten of the daemon's 200 ms seconds are far more than one exchange takes).
bool CensusComesTo(const Host& host, const std::function<bool(const CensusSnapshot&)>& done) {
  Bus bus = Bus::AtAddress(host.bus);
  CensusWatch watch(bus);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    if (done(Snapshot(bus))) return true;
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || watch.Wait(left) == CensusWatch::Event::kTimeout) return done(Snapshot(bus));
  }
}

class ToolsOnLan : public ::testing::Test {
 protected:
  // A peer takes part in the census only while an instance runs on it: one instance of LanKeeper
  // on each host keeps both network managers running through all tests.
  static void SetUpTestSuite() {
    Host h1 = HostOf(1), h2 = HostOf(2);
    if (h1.bus.empty() || h2.bus.empty()) return;
    for (const Host& h : {h1, h2}) {
      keepers_.push_back(std::make_unique<Spawned>(
          std::vector<std::string>{VENDRAKECTL_PATH, "--address", h.bus, "run", "LanKeeper", "--", "/bin/sh",
                                   "-c", "echo ready; exec sleep 600"}));
      keepers_.back()->ReadLine();
    }
  }
  static void TearDownTestSuite() {
    for (auto& keeper : keepers_) {
      kill(keeper->Pid(), SIGTERM);
      keeper->Finish();
    }
    keepers_.clear();
  }

  void SetUp() override {
    if (h1_.bus.empty() || h2_.bus.empty()) GTEST_SKIP() << "run by lan_tools_test.sh on a sandbox LAN";
    ASSERT_TRUE(EveryoneSees("LanKeeper", h1_, 1));
    ASSERT_TRUE(EveryoneSees("LanKeeper", h2_, 1));
  }
  std::vector<std::string> Ctl(const Host& host, std::vector<std::string> args) {
    args.insert(args.begin(), {VENDRAKECTL_PATH, "--address", host.bus});
    return args;
  }
  // Every peer's census shows count instances of app on host's machine.
  ::testing::AssertionResult EveryoneSees(const std::string& app, const Host& on, int32_t count) {
    for (const Host& h : {h1_, h2_}) {
      if (!CensusComesTo(h, [&](const CensusSnapshot& c) { return CountOn(c, app, on.address) == count; })) {
        return ::testing::AssertionFailure() << "the census at " << h.address << " does not show " << count
                                             << " of " << app << " on " << on.address << ":\n"
                                             << RunToEnd(Ctl(h, {"status"})).out;
      }
    }
    return ::testing::AssertionSuccess();
  }

  Host h1_ = HostOf(1), h2_ = HostOf(2);
  static std::vector<std::unique_ptr<Spawned>> keepers_;
};

std::vector<std::unique_ptr<Spawned>> ToolsOnLan::keepers_;

TEST_F(ToolsOnLan, RunCountsTheCommandOnEveryHostUntilItEnds) {
  Spawned a(Ctl(h1_, {"run", "LanCalc", "--", "/bin/sh", "-c", "echo ready; exec sleep 600"}));
  Spawned b(Ctl(h2_, {"run", "LanCalc", "--", "/bin/sh", "-c", "echo ready; exec sleep 600"}));
  ASSERT_EQ(a.ReadLine(), "ready");
  ASSERT_EQ(b.ReadLine(), "ready");
  EXPECT_TRUE(EveryoneSees("LanCalc", h1_, 1));
  EXPECT_TRUE(EveryoneSees("LanCalc", h2_, 1));

  kill(a.Pid(), SIGTERM);  // reaches the command, which ends; then the instance ends
  EXPECT_EQ(a.Finish().status, 128 + SIGTERM);
  EXPECT_TRUE(EveryoneSees("LanCalc", h1_, 0));
  EXPECT_TRUE(EveryoneSees("LanCalc", h2_, 1));
  kill(b.Pid(), SIGINT);
  EXPECT_EQ(b.Finish().status, 128 + SIGINT);
  EXPECT_TRUE(EveryoneSees("LanCalc", h2_, 0));
}

TEST_F(ToolsOnLan, KilledVendrakectlLeavesNoInstanceBehind) {
  Spawned run(Ctl(h1_, {"run", "LanKilled", "--", "/bin/sh", "-c", "echo $$; exec sleep 600"}));
  int command = std::stoi(run.ReadLine());
  EXPECT_TRUE(EveryoneSees("LanKilled", h1_, 1));
  kill(run.Pid(), SIGKILL);  // no Terminate: the daemon sees the client leave the bus
  EXPECT_TRUE(EveryoneSees("LanKilled", h1_, 0));
  kill(command, SIGTERM);  // the orphaned command holds the output open until it ends
  EXPECT_EQ(run.Finish().status, 128 + SIGKILL);
}

TEST_F(ToolsOnLan, CommandsStatusPassesThrough) {
  EXPECT_EQ(RunToEnd(Ctl(h1_, {"run", "LanStatus", "--", "/bin/sh", "-c", "exit 7"})).status, 7);
  EXPECT_EQ(CountOn(Snapshot(Bus::AtAddress(h1_.bus)), "LanStatus", h1_.address), 0);
}

TEST_F(ToolsOnLan, CommandThatCannotRunIsNeverFiled) {
  Finished f = RunToEnd(Ctl(h1_, {"run", "LanMissing", "--", "/nonexistent/program"}));
  EXPECT_EQ(f.status, 127);
  EXPECT_EQ(f.err, "vendrakectl: /nonexistent/program: No such file or directory\n");
  // The local census takes a local start at once, so it would show here.
  EXPECT_EQ(CountOn(Snapshot(Bus::AtAddress(h1_.bus)), "LanMissing", h1_.address), 0);
}

TEST_F(ToolsOnLan, NameTheCensusCannotCarryIsRefusedWithOneLine) {
  for (const std::string& name : {std::string("Bad|Name"), std::string("Bad#Name"), std::string(300, 'x')}) {
    Finished f = RunToEnd(Ctl(h1_, {"run", name, "--", "true"}));
    EXPECT_EQ(f.status, 1) << name;
    EXPECT_EQ(f.err.rfind("vendrakectl: error 0x00000005 from Vendrake: ", 0), 0u) << f.err;
    EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
  }
  EXPECT_TRUE(Snapshot(Bus::AtAddress(h1_.bus)).Applications.empty() ||
              CountOn(Snapshot(Bus::AtAddress(h1_.bus)), "Bad|Name", h1_.address) == 0);
}

TEST_F(ToolsOnLan, StatusJsonIsTheCensusOfTheLibrary) {
  Spawned run(Ctl(h1_, {"run", "LanJson", "--", "/bin/sh", "-c", "echo ready; exec sleep 600"}));
  ASSERT_EQ(run.ReadLine(), "ready");
  ASSERT_TRUE(EveryoneSees("LanJson", h1_, 1));
  Finished f = RunToEnd(Ctl(h2_, {"status", "--json"}));
  ASSERT_EQ(f.status, 0) << f.err;
  nlohmann::json doc = nlohmann::json::parse(f.out);
  EXPECT_EQ(doc["localAddress"], h2_.address);
  EXPECT_EQ(doc["running"], true);
  bool found = false;
  for (const auto& app : doc["applications"]) {
    if (app["name"] != "LanJson") continue;
    found = true;
    EXPECT_EQ(app["machines"][0]["ipAddress"], h1_.address);
    EXPECT_EQ(app["machines"][0]["appCount"], 1);
  }
  EXPECT_TRUE(found) << f.out;
  kill(run.Pid(), SIGTERM);
  run.Finish();
}

TEST_F(ToolsOnLan, VersionAndIdentifyComeFromTheDaemon) {
  Finished version = RunToEnd(Ctl(h1_, {"version"}));
  EXPECT_EQ(version.out, "3.61.02\n");
  Finished identify = RunToEnd(Ctl(h2_, {"identify"}));
  EXPECT_EQ(identify.status, 0);
  EXPECT_NE(identify.out.find_first_of("0123456789"), std::string::npos);
  EXPECT_EQ(identify.out.find_first_not_of("0123456789\n"), std::string::npos) << identify.out;
}

TEST_F(ToolsOnLan, FirstCallStartsTheDaemonThroughActivationAndItEndsWhenIdle) {
  Host h3 = HostOf(3);
  ASSERT_FALSE(h3.bus.empty());
  Spawned run(Ctl(h3, {"run", "LanActivated", "--", "/bin/sh", "-c", "echo ready; exec sleep 600"}));
  ASSERT_EQ(run.ReadLine(), "ready");
  EXPECT_TRUE(EveryoneSees("LanActivated", h3, 1));

  Bus bus = Bus::AtAddress(h3.bus);
  CensusWatch watch(bus);
  kill(run.Pid(), SIGTERM);
  EXPECT_EQ(run.Finish().status, 128 + SIGTERM);
  EXPECT_TRUE(EveryoneSees("LanActivated", h3, 0));
  // With its last client gone the activated daemon leaves the bus by itself.
  CensusWatch::Event event;
  do {
    event = watch.Wait(10s);
  } while (event == CensusWatch::Event::kChanged);
  EXPECT_EQ(event, CensusWatch::Event::kServiceGone);
}

TEST_F(ToolsOnLan, LibraryConnectionFilesAndEndsAnInstance) {
  {
    Connection connection(Bus::AtAddress(h2_.bus));
    connection.Initialize("LanLibrary");
    EXPECT_EQ(connection.LicenseApplicationName(), "LanLibrary");
    connection.StartNetworkValidation();
    EXPECT_TRUE(EveryoneSees("LanLibrary", h2_, 1));
  }  // released, which ends the started instance
  EXPECT_TRUE(EveryoneSees("LanLibrary", h2_, 0));
}

}  // namespace
}  // namespace vendrake
