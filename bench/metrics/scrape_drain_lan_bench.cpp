// The network manager draining census datagrams on the sandbox LAN while its metrics endpoint is
// scraped ten times a second from another host, against the same drain without scrapes, in the
// same run and the same iterations. The census holds what the datagrams bring (100 applications
// of one peer), and in a second run also 1,000 applications on 20 machines besides, so that every
// scrape copies and writes a large census.
//
// The scraper keeps ten scrapes to a second of scraped drain: it counts only the time of those
// drains, not that of the fills between them, when the loop stands still. A scrape whose text is
// still being written when its drain ends is answered in the next drain, so that drain carries it.
//
// Needs root: it builds a two-host sandbox LAN of its own and removes it at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "census/protocol.h"
#include "census/running_apps.h"
#include "join_now.h"
#include "lan_drain.h"
#include "metrics/exposition.h"
#include "metrics/http_endpoint.h"
#include "metrics/service_metrics.h"
#include "netmgr/network_manager.h"
#include "sandbox_host.h"
#include "service/service.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kCensusPort = 1500;
constexpr uint16_t kMetricsPort = 9466;
constexpr int kFill = 8000;          // datagrams queued before each drain
constexpr int kBlocks = 10;          // quiet and scraped blocks by turns per iteration
constexpr int kRoundsPerBlock = 10;  // fills and drains per block
constexpr auto kScrapeEvery = std::chrono::milliseconds(100);  // ten scrapes a second
constexpr int kApplications = 1000;
constexpr int kMachines = 20;

std::string g_lan;

int SocketIn(int host, int type) { return lan_bench::SocketIn(g_lan, host, type); }

sockaddr_in HostOne(uint16_t port) { return lan_bench::AddressOf(g_lan, 1, port); }

// The service on host 1 with a running network manager and the daemon's metrics endpoint, alive
// for the whole run: every scrape takes the daemon's snapshot of the service.
struct Receiver {
  Receiver() {
    std::filesystem::create_directories(dir);
    SetRegistryFile(dir + "/none.reg");  // no settings: trace level 0, the address broadcasts leave from
    TraceResetForTesting();
    service.AddInstance();  // the service starts: its census, life list and trace log
    lan::EnterHost inside(g_lan, 1);
    JoinNow(service.Network());
    std::string problem;
    if (!endpoint.Listen({lan::HostAddress(g_lan, 1), kMetricsPort}, problem)) {
      std::fprintf(stderr, "cannot listen: %s\n", problem.c_str());
      std::abort();
    }
  }
  ~Receiver() { service.RemoveInstance(); }
  double Handled() const { return static_cast<double>(service.NetworkIfAny()->Counters().changesReceived); }

  // A larger census for every scrape to copy and write: applications on kMachines machines
  // besides the datagrams' 100 (a request cycle may have emptied it).
  void Preload(int applications) {
    RunningApps& census = service.Census();
    if (applications == 0 || census.Item("Preloaded " + std::to_string(applications - 1))) return;
    for (int a = 0; a < applications; ++a) {
      std::string name = "Preloaded " + std::to_string(a);
      census.Add(name);
      for (int m = 0; m < kMachines; ++m)
        census.Item(name)->SetValue("10.78.0." + std::to_string(m + 1), m % 7 + 1);
    }
  }

  std::string dir =
      std::filesystem::temp_directory_path().string() + "/vendrake-scrape-bench-" + std::to_string(getpid());
  Service service{CreateUdpSocket, nullptr};
  metrics::ServiceMetrics source{service, [] { return int64_t{0}; }, nullptr};
  metrics::HttpEndpoint endpoint{[this] {
    return [snapshot = source.TakeMetricsSnapshot()] { return metrics::RenderExposition(snapshot); };
  }};
};

Receiver* g_receiver = nullptr;

double Drain(int count) {
  return lan_bench::DrainUntil([] { return g_receiver->Handled(); }, count);
}

// Scrapes host 1's endpoint from host 2, ten times a second while it is active.
class Scraper {
 public:
  Scraper() {
    thread_ = std::thread([this] { Run(); });
  }
  ~Scraper() {
    running_ = false;
    thread_.join();
  }
  void SetActive(bool active) { active_ = active; }
  // A scrape is on its way (it waits for the loop to serve it).
  bool Busy() const { return busy_; }
  long Scrapes() const { return scrapes_; }
  long Failed() const { return failed_; }

 private:
  void Run() {
    sockaddr_in to = HostOne(kMetricsPort);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
    // Ten a second of the time it is active: the time of the scraped drains, not of the fills
    // between them, when the loop stands still.
    auto since = Clock::duration::zero();
    auto last = Clock::now();
    while (running_) {
      std::this_thread::sleep_for(std::chrono::microseconds(500));
      auto now = Clock::now();
      if (active_) since += now - last;
      last = now;
      if (since < kScrapeEvery) continue;
      since = Clock::duration::zero();
      busy_ = true;
      int fd = SocketIn(2, SOCK_STREAM);
      timeval tv{5, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      bool ok =
          connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
          send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
      size_t bytes = 0;
      char buffer[65536];
      for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) bytes += static_cast<size_t>(n);
      close(fd);
      if (ok && bytes > 1000)
        ++scrapes_;
      else
        ++failed_;
      busy_ = false;
      last = Clock::now();
    }
  }
  std::atomic<bool> running_{true};
  std::atomic<bool> active_{false};
  std::atomic<bool> busy_{false};
  std::atomic<long> scrapes_{0};
  std::atomic<long> failed_{0};
  std::thread thread_;
};

void BM_DrainWhileScrapedTenTimesASecond(benchmark::State& state) {
  int sender = SocketIn(2, SOCK_DGRAM);
  QCoreApplication::processEvents();
  const int preloaded = static_cast<int>(state.range(0));
  g_receiver->Preload(preloaded);
  Scraper scraper;
  double quietSeconds = 0, scrapedSeconds = 0;
  bool lost = false;
  for (auto _ : state) {
    // Blocks of quiet and scraped drains by turns, so that whatever else loads the machine falls on
    // both alike.
    for (int block = 0; block < kBlocks && !lost; ++block) {
      for (int scraped = 0; scraped < 2 && !lost; ++scraped) {
        for (int round = 0; round < kRoundsPerBlock; ++round) {
          g_receiver->Preload(preloaded);
          lan_bench::Fill(sender, HostOne(kCensusPort), lan_bench::AppInfDatagrams(), kFill);
          scraper.SetActive(scraped == 1);
          double seconds = Drain(kFill);
          scraper.SetActive(false);
          if (seconds < 0) {
            lost = true;
            break;
          }
          (scraped ? scrapedSeconds : quietSeconds) += seconds;
        }
        // A scrape still on its way is served now, outside the measured drains.
        while (scraper.Busy()) QCoreApplication::processEvents();
      }
    }
    state.SetIterationTime(scrapedSeconds);
  }
  close(sender);
  if (lost) {
    state.SkipWithError("datagrams lost while filling the buffer");
    return;
  }
  double datagrams = static_cast<double>(state.iterations()) * kBlocks * kRoundsPerBlock * kFill;
  state.counters["quiet_per_s"] = datagrams / quietSeconds;
  state.counters["scraped_per_s"] = datagrams / scrapedSeconds;
  state.counters["ratio"] = quietSeconds / scrapedSeconds;  // rate while scraped / rate without
  state.counters["scrapes"] = static_cast<double>(scraper.Scrapes());
  state.counters["scrapes_failed"] = static_cast<double>(scraper.Failed());
  state.counters["scraped_drain_s"] = scrapedSeconds;
}
BENCHMARK(BM_DrainWhileScrapedTenTimesASecond)
    ->Arg(0)
    ->Arg(kApplications)
    ->ArgName("preloaded")
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vendrake

int main(int argc, char** argv) {
  using namespace vendrake;
  return lan_bench::RunOnSandboxLan(argc, argv, "scrape_drain_lan_bench", "vmetrics", 2,
                                    [](const std::string& lan) {
                                      g_lan = lan;
                                      Receiver receiver;
                                      g_receiver = &receiver;
                                      benchmark::RunSpecifiedBenchmarks();
                                      g_receiver = nullptr;
                                      std::filesystem::remove_all(receiver.dir);
                                      return 0;
                                    });
}
