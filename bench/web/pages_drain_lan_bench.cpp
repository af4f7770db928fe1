// The network manager draining census datagrams on the sandbox LAN with ten census pages open on
// its endpoint (ten event streams read by clients on another host; in a third run one page, which
// tells what each page costs from what every update costs), against the same drain with
// no page open, in the same run and the same iterations, blocks of each by turns. Every datagram
// changes the census, so the pages are sent an update at every look of the page (four a second
// of the loop's time at most), as on a LAN whose census never rests. The census holds what the
// datagrams bring (100 applications of one peer), and in a second run also 50 applications on
// 1,000 machines besides, so that every update is the page of a large census (about 0.5 MB).
//
// Between blocks the pages are opened or closed, outside the measured drains; a block with pages
// starts once every page has had its first update.
//
// Needs root: it builds a two-host sandbox LAN of its own and removes it at the end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "census/census_events.h"
#include "census/running_apps.h"
#include "join_now.h"
#include "lan_drain.h"
#include "metrics/http_endpoint.h"
#include "metrics/service_metrics.h"
#include "netmgr/network_manager.h"
#include "sandbox_host.h"
#include "service/service.h"
#include "support/registry.h"
#include "support/trace.h"
#include "web/web_pages.h"

namespace vendrake {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kCensusPort = 1500;
constexpr uint16_t kHttpPort = 9467;
constexpr int kFill = 8000;          // datagrams queued before each drain
constexpr int kBlocks = 10;          // blocks without and with pages by turns per iteration
constexpr int kRoundsPerBlock = 30;  // fills and drains per block
constexpr int kPages = 10;
constexpr int kApplications = 50;
constexpr int kMachines = 1000;

std::string g_lan;

sockaddr_in HostOne(uint16_t port) { return lan_bench::AddressOf(g_lan, 1, port); }

// The service on host 1 with a running network manager, its endpoint and the census page on it,
// as the daemon wires them: every census change marks the page changed.
struct Receiver : CensusObserver {
  Receiver() {
    std::filesystem::create_directories(dir);
    SetRegistryFile(dir + "/none.reg");  // no settings: trace level 0, the address broadcasts leave from
    TraceResetForTesting();
    service.AddInstance();  // the service starts: its census, life list and trace log
    lan::EnterHost inside(g_lan, 1);
    JoinNow(service.Network());
    std::string problem;
    if (!endpoint.Listen({lan::HostAddress(g_lan, 1), kHttpPort}, problem)) {
      std::fprintf(stderr, "cannot listen: %s\n", problem.c_str());
      std::abort();
    }
    web::WebSettings settings;
    settings.page = true;
    pages = std::make_unique<web::WebPages>(
        settings,
        [this] {
          web::PageData data;
          data.figures = source.TakeMetricsSnapshot();
          data.nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
          return data;
        },
        endpoint);
    service.AddCensusObserver(this);
  }
  ~Receiver() override {
    service.RemoveCensusObserver(this);
    pages.reset();
    service.RemoveInstance();
  }
  void OnCensusChanged(std::span<const CountChange>) override { pages->CensusChanged(); }
  double Handled() const { return static_cast<double>(service.NetworkIfAny()->Counters().changesReceived); }

  // A larger census besides the datagrams' 100 applications (a request cycle may have emptied it).
  void Preload(int applications) {
    RunningApps& census = service.Census();
    if (applications == 0 || census.Item("Preloaded " + std::to_string(applications - 1))) return;
    for (int a = 0; a < applications; ++a) {
      std::string name = "Preloaded " + std::to_string(a);
      census.Add(name);
      for (int m = 0; m < kMachines; ++m) {
        if ((m + a) % 3 == 0) continue;  // not every machine runs every application
        census.Item(name)->SetValue("10.78." + std::to_string(m / 250) + "." + std::to_string(m % 250 + 1),
                                    m % 4 + 1);
      }
    }
  }

  // Gives one machine of the preloaded census another count.
  void Touch(int applications, int round) {
    if (applications == 0) return;
    if (auto app = service.Census().Item("Preloaded 0")) app->SetValue("10.78.0.2", round % 4 + 1);
  }

  std::string dir =
      std::filesystem::temp_directory_path().string() + "/vendrake-pages-bench-" + std::to_string(getpid());
  Service service{CreateUdpSocket, nullptr};
  metrics::ServiceMetrics source{service, [] { return int64_t{0}; }, nullptr};
  // The ten pages come from one host of the bench, where they would be ten people's browsers: the
  // bounds per address (of connections while they ask, and of streams) are lifted to ten for them.
  static metrics::HttpEndpoint::Options TenFromOneAddress() {
    metrics::HttpEndpoint::Options options;
    options.maxConnections = 2 * kPages;
    options.maxPerAddress = kPages;
    options.maxStreamsPerAddress = kPages;
    return options;
  }
  metrics::HttpEndpoint endpoint{[] { return [] { return std::string(); }; }, TenFromOneAddress()};
  std::unique_ptr<web::WebPages> pages;
};

Receiver* g_receiver = nullptr;

// Ten pages on host 2: each an event stream read as fast as it comes, on a thread of its own
// that serves them all.
class Pages {
 public:
  explicit Pages(int count) {
    sockaddr_in to = HostOne(kHttpPort);
    const std::string request = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      int fd = lan_bench::SocketIn(g_lan, 2, SOCK_STREAM);
      if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 ||
          ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        std::perror("page");
        std::abort();
      }
      fds_.push_back(fd);
    }
    events_.assign(count, 0);
    thread_ = std::thread([this] { Run(); });
  }
  ~Pages() {
    running_ = false;
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  // Pages that have had at least one update whole.
  int Updated() {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (long e : events_) n += e > 0;
    return n;
  }
  long Events() {
    std::lock_guard lock(mutex_);
    long n = 0;
    for (long e : events_) n += e;
    return n;
  }
  long Bytes() const { return bytes_; }

 private:
  void Run() {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    std::vector<std::string> tails(fds_.size());
    std::vector<char> buffer(1 << 20);
    while (running_) {
      if (::poll(polls.data(), polls.size(), 20) <= 0) continue;
      for (size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        ssize_t n = ::recv(polls[i].fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          polls[i].fd = -1;
          continue;
        }
        bytes_ += n;
        // Counts the census events that have come whole: an event's number is its last line, so
        // a page counts one once the half megabyte before it is in. The line may be cut between
        // two reads.
        std::string text = tails[i] + std::string(buffer.data(), static_cast<size_t>(n));
        long found = 0;
        for (size_t at = text.find("\nid: "); at != std::string::npos; at = text.find("\nid: ", at + 1))
          ++found;
        tails[i] = text.substr(text.size() > 5 ? text.size() - 5 : 0);
        if (tails[i].find("\nid: ") != std::string::npos) --found;  // counted again next time
        std::lock_guard lock(mutex_);
        events_[i] += found;
      }
    }
  }
  std::vector<int> fds_;
  std::mutex mutex_;
  std::vector<long> events_;
  std::atomic<long> bytes_{0};
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Serves the loop until done or limit: outside the measured drains.
bool ServeUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

void BM_DrainWithPagesOpen(benchmark::State& state) {
  int sender = lan_bench::SocketIn(g_lan, 2, SOCK_DGRAM);
  QCoreApplication::processEvents();
  const int preloaded = static_cast<int>(state.range(0));
  const int open = static_cast<int>(state.range(1));
  g_receiver->Preload(preloaded);
  double quietSeconds = 0, pagedSeconds = 0;
  long events = 0, bytes = 0;
  bool lost = false, late = false;
  const uint64_t pushedBefore = g_receiver->pages->Pushed();
  uint64_t pushedInBlocks = 0;  // updates pushed to pages that had their first
  for (auto _ : state) {
    for (int block = 0; block < kBlocks && !lost && !late; ++block) {
      for (int paged = 0; paged < 2 && !lost && !late; ++paged) {
        std::unique_ptr<Pages> pages;
        if (paged) {
          pages = std::make_unique<Pages>(open);
          late = !ServeUntil([&] { return pages->Updated() == open; }, std::chrono::seconds(10));
          if (late)
            std::fprintf(stderr, "streams %d, pages updated %d, bytes %ld, pushed %llu\n",
                         g_receiver->endpoint.Streams(), pages->Updated(), pages->Bytes(),
                         (unsigned long long)g_receiver->pages->Pushed());
        }
        const uint64_t pushedAtOpen = g_receiver->pages->Pushed();
        for (int round = 0; round < kRoundsPerBlock && !late; ++round) {
          g_receiver->Preload(preloaded);
          // One machine's count of the large census changes too, as a start somewhere would: a
          // drain ends where the one before ended, and the page would find nothing new to push.
          g_receiver->Touch(preloaded, round);
          lan_bench::Fill(sender, HostOne(kCensusPort), lan_bench::AppInfDatagrams(), kFill);
          double seconds = lan_bench::DrainUntil([] { return g_receiver->Handled(); }, kFill);
          if (seconds < 0) {
            lost = true;
            break;
          }
          (paged ? pagedSeconds : quietSeconds) += seconds;
        }
        if (pages) {
          pushedInBlocks += g_receiver->pages->Pushed() - pushedAtOpen;
          events += pages->Events();
          bytes += pages->Bytes();
          pages.reset();
          ServeUntil([] { return g_receiver->endpoint.Streams() == 0; }, std::chrono::seconds(5));
        }
      }
    }
    state.SetIterationTime(pagedSeconds);
  }
  close(sender);
  if (lost || late) {
    state.SkipWithError(lost ? "datagrams lost while filling the buffer"
                             : "a page had no update within 10 s");
    return;
  }
  double datagrams = static_cast<double>(state.iterations()) * kBlocks * kRoundsPerBlock * kFill;
  state.counters["quiet_per_s"] = datagrams / quietSeconds;
  state.counters["paged_per_s"] = datagrams / pagedSeconds;
  state.counters["ratio"] = quietSeconds / pagedSeconds;  // rate with pages / rate without
  // The loop stands still while the bench fills the buffer, and a look that fell due meanwhile comes
  // at the start of the next drain: the drains meet more updates a second than a daemon that drains
  // all the time, whose pages are looked at four times a second at most. What one update cost the
  // drain, and the ratio at that daemon's most of four updates a second (what is left of each
  // second for datagrams):
  const double pushed = static_cast<double>(pushedInBlocks);
  const double perUpdate = pushed > 0 ? (pagedSeconds - quietSeconds) / pushed : 0;
  state.counters["ms_per_update"] = 1000 * perUpdate;
  state.counters["ratio_at_4_updates_per_s"] = 1 - 4 * std::max(0.0, perUpdate);
  state.counters["updates_pushed"] = static_cast<double>(g_receiver->pages->Pushed() - pushedBefore);
  state.counters["updates_in_blocks"] = pushed;
  state.counters["events_read"] = static_cast<double>(events);
  state.counters["MB_read"] = static_cast<double>(bytes) / 1e6;
  state.counters["paged_drain_s"] = pagedSeconds;
}
BENCHMARK(BM_DrainWithPagesOpen)
    ->ArgsProduct({{0, kApplications}, {kPages}})
    ->Args({kApplications, 1})
    ->ArgNames({"preloaded", "pages"})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vendrake

int main(int argc, char** argv) {
  using namespace vendrake;
  return lan_bench::RunOnSandboxLan(argc, argv, "pages_drain_lan_bench", "vpages", 2,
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
