// Instances survive restarts of the service, on real daemons on a sandbox LAN of three hosts
// (daemons_lan_test.sh; runs inside host 1). Host 1's daemon, with a history and a cap that refuses
// at the count its clients hold, is killed with -9 or stopped with TERM and started again, several
// times, under several client processes that hold instances through the client library and one
// `vendrakectl run`: every peer's census is back to the right counts, every instance is filed again
// as the instance it was (none refused at the cap), and the history keeps each instance once. The
// time from the new daemon owning its name until every census is right is printed per kind of
// restart (p50 and max), as a figure: the test asserts that it comes back, not how fast.
#include <gtest/gtest.h>

#include <signal.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lan_daemons.h"
#include "private_bus.h"
#include "spawn.h"
#include "vendrake/client.h"

namespace vendrake::lan_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The test's scale; as a harness, VENDRAKE_RESTART_CLIENTS, VENDRAKE_RESTART_EACH and
// VENDRAKE_RESTARTS set it (the figures in doc/performance.md: 10 clients of 5 and 5, 20 restarts).
int FromEnvironment(const char* name, int fallback) {
  const char* value = std::getenv(name);
  int n = value != nullptr ? std::atoi(value) : 0;
  return n > 0 ? n : fallback;
}
const int kClients = FromEnvironment("VENDRAKE_RESTART_CLIENTS", 5);
const int kEach = FromEnvironment("VENDRAKE_RESTART_EACH", 4);  // instances of each application per client
const int kRestarts = FromEnvironment("VENDRAKE_RESTARTS", 6);   // half kill -9, half TERM
const int kEditors = kClients * kEach;
const int kCalcs = kClients * kEach;

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Asks the bus, not the service, so that the question starts nothing.
bool NameOwned(const std::string& bus) {
  Bus b = Bus::AtAddress(bus);
  sd_bus_error error = {};
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(b.Raw(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", &error, &reply, "s", "com.orvane.Vendrake");
  int yes = 0;
  if (r >= 0) sd_bus_message_read(reply, "b", &yes);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return yes != 0;
}

int DaemonPid(const std::string& bus) {
  Bus b = Bus::AtAddress(bus);
  sd_bus_error error = {};
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(b.Raw(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", &error, &reply, "s", "com.orvane.Vendrake");
  uint32_t pid = 0;
  if (r >= 0) sd_bus_message_read(reply, "u", &pid);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  return static_cast<int>(pid);
}

int64_t Percentile(std::vector<int64_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

class RestartOnLan : public ::testing::Test {
 protected:
  void SetUp() override {
    if (hosts_.size() != 3) GTEST_SKIP() << "run by daemons_lan_test.sh on a sandbox LAN";
    const Host& h1 = hosts_[0];
    history_ = std::filesystem::path(h1.log).parent_path().string() + "/history.db";
    SetRegistryTail(h1, "\"LIMIT_ACTION\"=\"refuse\"\n"
                        "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\n"
                        "\"Editor\"=dword:" +
                            Hex(kEditors) +
                            "\n"
                            "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\n"
                            "\"HistoryFile\"=\"" +
                            history_ + "\"\n");
  }
  void TearDown() override {
    clients_.clear();
    daemon_.reset();
  }

  static std::string Hex(int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08x", value);
    return text;
  }

  // Ends host 1's daemon with sig and starts a new one; returns when the new one owns its name.
  void Restart(int sig) {
    const Host& h1 = hosts_[0];
    int pid = DaemonPid(h1.bus);
    ASSERT_GT(pid, 0) << "no daemon owns the name on host 1";
    ASSERT_EQ(kill(pid, sig), 0);
    ASSERT_TRUE(Eventually([&] { return !NameOwned(h1.bus); }, 15s)) << "the daemon did not end";
    if (daemon_) daemon_->Finish();
    const char* second = std::getenv("VENDRAKE_LAN_SECOND_MS");
    daemon_ = std::make_unique<test::Spawned>(std::vector<std::string>{
        "/usr/bin/env", std::string("VENDRAKE_SECOND_MS=") + (second ? second : "1000"), "QT_QPA_PLATFORM=offscreen",
        VENDRAKE_DAEMON_PATH, "--address", h1.bus, "--registry", h1.registry, "--stay"});
    const Clock::time_point deadline = Clock::now() + 15s;
    while (!NameOwned(h1.bus)) {
      ASSERT_LT(Clock::now(), deadline) << "the new daemon did not take its name";
      std::this_thread::sleep_for(2ms);
    }
    owned_ = Clock::now();
  }

  // Every host's census counts host 1's instances as they are, after host 1's new manager asked
  // the network (before that, peers may still hold what the killed daemon had announced).
  bool CensusRight() {
    const Host& h1 = hosts_[0];
    try {
      if (Snapshot(Bus::AtAddress(h1.bus)).Counters.AppReqSent < 1) return false;
      for (const Host& h : hosts_) {
        if (CountAt(h, "Editor", h1.address) != kEditors || CountAt(h, "Calc", h1.address) != kCalcs ||
            CountAt(h, "Viewer", h1.address) != 1 || NetCountAt(h, "Editor") != kEditors ||
            NetCountAt(h, "Calc") != kCalcs)
          return false;
      }
    } catch (const Error&) {
      return false;
    }
    return true;
  }

  // Milliseconds from the new daemon owning its name until every census is right; -1 when it is
  // not within 20 s.
  int64_t MsUntilCensusRight() {
    const Clock::time_point deadline = owned_ + 20s;
    while (Clock::now() < deadline) {
      if (CensusRight())
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - owned_).count();
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  const std::vector<Host> hosts_ = LanHosts();
  std::string history_;
  std::unique_ptr<test::Spawned> daemon_;
  std::vector<std::unique_ptr<test::Spawned>> clients_;
  Clock::time_point owned_;
};

TEST_F(RestartOnLan, KilledOrStoppedAndStartedAgainTheServiceLosesNoInstance) {
  const Host &h1 = hosts_[0], &h2 = hosts_[1], &h3 = hosts_[2];
  const int64_t since = WallMs();
  // The history and the cap are read when the daemon starts.
  Restart(SIGTERM);
  std::fprintf(stderr, "restart test: host 1's daemon started again with a history and a cap\n");

  // Hosts 2 and 3 take part in the census with an instance each.
  Connection peer2(Bus::AtAddress(h2.bus));
  peer2.Initialize("Peer");
  peer2.StartNetworkValidation();
  Connection peer3(Bus::AtAddress(h3.bus));
  peer3.Initialize("Peer");
  peer3.StartNetworkValidation();

  for (int c = 0; c < kClients; ++c) {
    clients_.push_back(std::make_unique<test::Spawned>(std::vector<std::string>{
        RESTART_CLIENT_PATH, h1.bus, "Editor", std::to_string(kEach), "Calc", std::to_string(kEach)}));
    ASSERT_EQ(clients_.back()->ReadLine(), "ready");
  }
  std::fprintf(stderr, "restart test: %d clients ready\n", kClients);
  test::Spawned run({VENDRAKECTL_PATH, "--address", h1.bus, "run", "Viewer", "--", "sleep", "120"});
  ASSERT_TRUE(Eventually([&] { return CensusRight(); }, 20s)) << "the census never counted every instance";

  std::map<std::string, std::vector<int64_t>> figures;
  std::vector<int> kinds;
  for (int n = 0; n < kRestarts; ++n) kinds.push_back(n % 2 == 0 ? SIGKILL : SIGTERM);
  for (int sig : kinds) {
    const std::string kind = sig == SIGKILL ? "kill -9" : "TERM";
    SCOPED_TRACE(kind);
    Restart(sig);
    if (HasFatalFailure()) return;
    std::fprintf(stderr, "restart test: %s, the new daemon owns its name\n", kind.c_str());
    const int64_t ms = MsUntilCensusRight();
    ASSERT_GE(ms, 0) << "the census did not come back after " << kind;
    figures[kind].push_back(ms);
    std::fprintf(stderr, "restart test: census right after %lld ms\n", static_cast<long long>(ms));
    // Every instance was filed again as the instance it was: none refused at the cap.
    for (auto& client : clients_) {
      for (int n = 0; n < 2 * kEach; ++n) {
        std::string line = client->ReadLine();
        EXPECT_EQ(line.rfind("kept ", 0), 0u) << line;
      }
    }
  }

  std::vector<int64_t> all;
  for (const auto& [kind, ms] : figures) {
    all.insert(all.end(), ms.begin(), ms.end());
    std::printf("restart figure: %s: census right %lld ms (p50) and %lld ms (max) after the new daemon owned "
                "its name, over %zu restarts; %d instances in %d processes and one vendrakectl run\n",
                kind.c_str(), static_cast<long long>(Percentile(ms, 0.5)), static_cast<long long>(Percentile(ms, 1.0)),
                ms.size(), kEditors + kCalcs, kClients);
  }
  std::printf("restart figure: all: p50 %lld ms, max %lld ms\n", static_cast<long long>(Percentile(all, 0.5)),
              static_cast<long long>(Percentile(all, 1.0)));

  // The cap refused none of the refiled instances, and still refuses a new start at the count.
  const CensusLimits limits = Limits(Bus::AtAddress(h1.bus));
  const ApplicationLimit* editor = limits.Find("Editor");
  ASSERT_NE(editor, nullptr);
  EXPECT_EQ(editor->RefusedStarts, 0u);
  {
    Connection fresh(Bus::AtAddress(h1.bus));
    fresh.Initialize("Editor");
    EXPECT_THROW(fresh.StartNetworkValidation(), StartRefused);
  }

  // The history keeps each instance once, still running, from its first start.
  std::vector<HistoryInstance> rows = History(Bus::AtAddress(h1.bus)).Instances(since - 1000, WallMs() + 1000);
  std::map<std::string, int> perApp;
  std::set<std::pair<uint32_t, int64_t>> distinct;
  for (const HistoryInstance& row : rows) {
    if (row.Application == "Editor" || row.Application == "Calc" || row.Application == "Viewer") {
      ++perApp[row.Application];
      distinct.insert({row.Pid, row.StartMs});
      EXPECT_EQ(row.How, "") << row.Application << " of " << row.Pid << " ended: " << row.How;
      // vendrakectl run's instance shows the program it runs, not vendrakectl.
      if (row.Application == "Viewer") EXPECT_EQ(row.Command.rfind("sleep", 0), 0u) << row.Command;
    }
  }
  EXPECT_EQ(perApp["Editor"], kEditors);
  EXPECT_EQ(perApp["Calc"], kCalcs);
  EXPECT_EQ(perApp["Viewer"], 1);

  // vendrakectl said so at each restart, and ends its instance on the last service.
  kill(run.Pid(), SIGTERM);
  test::Finished ran = run.Finish();
  size_t told = 0;
  for (size_t at = ran.err.find("the service restarted; Viewer filed again as the instance it was");
       at != std::string::npos; at = ran.err.find("the service restarted; Viewer", at + 1))
    ++told;
  EXPECT_EQ(told, kinds.size()) << ran.err;
  EXPECT_EQ(ran.err.find("cannot end the instance"), std::string::npos) << ran.err;
  EXPECT_TRUE(Eventually([&] { return CountAt(h2, "Viewer", h1.address) == 0; }, 10s));
}

// vendrakectl without --system or --session finds the service: on a private bus with the system
// bus's rules and the installed policy, standing in for the system bus, where the service runs; on
// the session bus when it runs only there; and an error names the bus it looked on and the other.
TEST(FindTheBus, VendrakectlWithoutABusFlagUsesTheBusWhereTheServiceIs) {
  const std::vector<Host> hosts = LanHosts();
  if (hosts.size() != 3) GTEST_SKIP() << "run by daemons_lan_test.sh on a sandbox LAN";
  const Host& session = hosts[1];  // a service that takes part in the census (host 2 runs Peer)
  Connection peer(Bus::AtAddress(session.bus));
  peer.Initialize("Peer");
  peer.StartNetworkValidation();

  test::PrivateBus system(VENDRAKE_DBUS_POLICY);
  auto ctl = [&](const std::string& systemBus, const std::string& sessionBus, std::vector<std::string> args) {
    std::vector<std::string> argv{"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + systemBus,
                                  "DBUS_SESSION_BUS_ADDRESS=" + sessionBus, VENDRAKECTL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunToEnd(argv);
  };
  const std::string nowhere = "unix:path=/nonexistent/vendrake-test-bus";

  // The service runs on the system bus only: found there.
  {
    test::Spawned daemon({"/usr/bin/env", "QT_QPA_PLATFORM=offscreen", VENDRAKE_DAEMON_PATH, "--address", system.Address(),
                          "--registry", session.registry, "--stay"});
    ASSERT_TRUE(Eventually([&] { return NameOwned(system.Address()); }, 15s));
    test::Finished version = ctl(system.Address(), nowhere, {"version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "3.61.02\n");
    // On both buses: the system bus wins; its service has no instance, so it is not in the exchange.
    test::Finished both = ctl(system.Address(), session.bus, {"status", "--json"});
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("\"inExchange\": false"), std::string::npos) << both.out;
    kill(daemon.Pid(), SIGTERM);
    daemon.Finish();
  }
  ASSERT_TRUE(Eventually([&] { return !NameOwned(system.Address()); }, 15s));

  // Only on the session bus now: found there, and it is in the exchange.
  test::Finished onSession = ctl(system.Address(), session.bus, {"status", "--json"});
  ASSERT_EQ(onSession.status, 0) << onSession.err;
  EXPECT_NE(onSession.out.find("\"inExchange\": true"), std::string::npos) << onSession.out;

  // A setting read at the network's start, changed while it runs, waits for its next start; one
  // read at the daemon's start for the daemon's.
  SetRegistryTail(session, "\"ALLOWED_PEERS\"=\"10.0.0.0/8\"\n\"METRICS_LISTEN\"=\"127.0.0.1:1\"\n");
  WaitingSettings waiting = PendingSettings(Bus::AtAddress(session.bus));
  EXPECT_EQ(waiting.NetworkStart, std::vector<std::string>{"ALLOWED_PEERS"});
  EXPECT_EQ(waiting.ServiceStart, std::vector<std::string>{"METRICS_LISTEN"});
  test::Finished told = ctl(system.Address(), session.bus, {"status"});
  EXPECT_NE(told.out.find("ALLOWED_PEERS has changed; it takes effect at the network manager's next start"),
            std::string::npos)
      << told.out;
  SetRegistryTail(session, "");
  EXPECT_TRUE(PendingSettings(Bus::AtAddress(session.bus)).Empty());

  // Nowhere: the error names the bus it looked on, and the other one as a hint.
  test::Finished missing = ctl(system.Address(), nowhere, {"version"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("not running on the system bus"), std::string::npos) << missing.err;
  EXPECT_NE(missing.err.find("try --session"), std::string::npos) << missing.err;
  test::Finished noSession = ctl(system.Address(), nowhere, {"--session", "version"});
  EXPECT_EQ(noSession.status, 1);
  EXPECT_NE(noSession.err.find("session bus"), std::string::npos) << noSession.err;
  EXPECT_NE(noSession.err.find("try --system"), std::string::npos) << noSession.err;
}

}  // namespace
}  // namespace vendrake::lan_test
