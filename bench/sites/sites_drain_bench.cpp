// The LAN's datagram drain with the census across sites on: the network manager on a sandbox host
// drains queued APP_INF datagrams while its link receives 100 remote changes a second from a real
// mosquitto broker (on 127.0.0.1) and files them in the same census; against the same drain with no
// link, in the same run. Each round fills the receive buffer from the second host, then lets the
// manager drain it; the figure is the ratio of the two rates, which should stay at least 0.9.
//
// Needs root: it builds a two-host sandbox LAN of its own and removes it at the end. Bounded: a
// fixed number of rounds, each with a deadline.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "census/running_apps.h"
#include "join_now.h"
#include "lan_drain.h"
#include "netmgr/network_manager.h"
#include "sandbox_host.h"
#include "sites/census_merge.h"
#include "sites/site_link.h"
#include "support/registry.h"
#include "support/trace.h"
#include "test_broker.h"

namespace vendrake {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kFill = 8000;             // datagrams queued before each drain
constexpr int kRounds = 20;             // rounds, each a drain without the link and one with it
constexpr int kChangesPerSecond = 100;  // remote changes while the link is on
constexpr int kRemoteMachines = 100;

std::string g_lan;

void Fill(int sender, int count) {
  lan_bench::Fill(sender, lan_bench::AddressOf(g_lan, 1, 1500), lan_bench::AppInfDatagrams(), count);
}

// Publishes kChangesPerSecond retained machine messages a second to the broker until stopped: the
// machines of site B take turns, each with a count that moves.
class ChangePublisher {
 public:
  explicit ChangePublisher(int port) {
    client_ = mosquitto_new(nullptr, true, nullptr);
    if (mosquitto_connect(client_, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) std::abort();
    mosquitto_loop_start(client_);
    thread_ = std::thread([this] { Run(); });
  }
  ~ChangePublisher() {
    stop_ = true;
    thread_.join();
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }
  long Sent() const { return sent_; }

 private:
  void Run() {
    const auto start = Clock::now();
    for (long n = 0; !stop_; ++n) {
      std::this_thread::sleep_until(start + n * std::chrono::microseconds(1'000'000 / kChangesPerSecond));
      const int machine = static_cast<int>(n % kRemoteMachines);
      const std::string address = "10.9.0." + std::to_string(machine + 1);
      const std::string body = sites::EncodeMachineCounts(
          {"B",
           address,
           1765590000,
           {{"Application" + std::to_string(machine % 10), static_cast<int32_t>(1 + n % 7)}}});
      mosquitto_publish(client_, nullptr, sites::TopicFor("B", address).c_str(),
                        static_cast<int>(body.size()), body.data(), 1, true);
      ++sent_;
    }
  }

  mosquitto* client_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
};

// The manager on host 1 with its census, and the link filing other sites in the same census.
struct Receiver {
  Receiver() {
    std::filesystem::create_directories(dir);
    SetRegistryFile(dir + "/none.reg");
    TraceResetForTesting();
    TraceOpen("3.61.02", 0, dir + "/Vendrake_LOG.txt", "Vendrake");
    lan::EnterHost inside(g_lan, 1);
    JoinNow(manager);
  }
  ~Receiver() {
    link.reset();
    manager.Terminate();
    std::filesystem::remove_all(dir);
  }
  int64_t Handled() const { return manager.Counters().changesReceived; }

  // Drains count more APP_INF; seconds, or -1 when they did not all come within 10 s.
  double Drain(int count) {
    return lan_bench::DrainUntil([this] { return static_cast<double>(Handled()); }, count);
  }

  void StartLink(int port) {
    sites::SiteSettings settings;
    settings.site = "A";
    settings.broker = {"127.0.0.1", static_cast<uint16_t>(port), false};
    link = std::make_unique<sites::SiteLink>(settings, manager.LocalIP(),
                                             [](int32_t, std::string_view, std::string_view) {});
    link->Remote().AddObserver(&merge);
    link->Start();
  }

  std::string dir =
      std::filesystem::temp_directory_path().string() + "/vendrake-sites-drain-" + std::to_string(getpid());
  RunningApps census;
  NetworkManager manager{[this]() -> RunningApps& { return census; }, nullptr};
  sites::CensusMerge merge{
      [this] { return &census; },
      [this](std::span<const CountChange> changes) { manager.ReportOutsideChanges(changes); }};
  std::unique_ptr<sites::SiteLink> link;
};

Receiver* g_receiver = nullptr;
int g_brokerPort = 0;

// Starts the link and waits until it holds every remote machine; false after 10 s.
bool LinkUp() {
  g_receiver->StartLink(g_brokerPort);
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline) {
    if (g_receiver->link->Remote().Machines().size() >= static_cast<size_t>(kRemoteMachines)) return true;
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
  }
  return false;
}

void BM_DrainWithSitesAgainstWithout(benchmark::State& state) {
  int sender = lan_bench::SocketIn(g_lan, 2);
  // The publisher runs throughout, so that the two drains differ only in the link.
  ChangePublisher publisher(g_brokerPort);
  double off = 0, on = 0, onWall = 0;
  long remoteChanges = 0;
  int64_t rounds = 0;
  for (auto _ : state) {
    // Rounds alternate, so that a machine that grows busier or quieter weighs on both alike.
    g_receiver->link.reset();
    QCoreApplication::processEvents();
    Fill(sender, kFill);
    const double offSeconds = g_receiver->Drain(kFill);
    if (!LinkUp()) {
      state.SkipWithError("the link did not take every remote machine");
      break;
    }
    const long sentBefore = publisher.Sent();
    const auto onStart = Clock::now();
    Fill(sender, kFill);
    const double onSeconds = g_receiver->Drain(kFill);
    onWall += std::chrono::duration<double>(Clock::now() - onStart).count();
    remoteChanges += publisher.Sent() - sentBefore;
    if (offSeconds < 0 || onSeconds < 0) {
      state.SkipWithError("datagrams lost while filling the buffer");
      break;
    }
    off += offSeconds;
    on += onSeconds;
    ++rounds;
    state.SetIterationTime(onSeconds);
  }
  const double datagrams = static_cast<double>(rounds) * kFill;
  state.counters["off_per_s"] = datagrams / off;
  state.counters["on_per_s"] = datagrams / on;
  state.counters["ratio"] = off / on;  // the rate with the link on / the rate without
  state.counters["remote_changes_per_s"] = static_cast<double>(remoteChanges) / onWall;
  close(sender);
}
BENCHMARK(BM_DrainWithSitesAgainstWithout)
    ->Iterations(kRounds)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vendrake

int main(int argc, char** argv) {
  using namespace vendrake;
  return lan_bench::RunOnSandboxLan(argc, argv, "sites_drain_bench", "sitesbench", 2,
                                    [](const std::string& lan) {
                                      mosquitto_lib_init();
                                      sites_test::TestBroker broker;
                                      if (!broker.Start()) {
                                        std::fprintf(stderr, "sites_drain_bench: cannot start mosquitto\n");
                                        return 1;
                                      }
                                      g_brokerPort = broker.Port();
                                      g_lan = lan;
                                      Receiver receiver;
                                      g_receiver = &receiver;
                                      benchmark::RunSpecifiedBenchmarks();
                                      g_receiver = nullptr;
                                      return 0;
                                    });
}
