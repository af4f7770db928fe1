// A scrape of a census of 1,000 applications on 20 machines: the exposition built with
// prometheus-cpp against the same series written by a bare snprintf loop in the same run, and the
// whole scrape over loopback through the endpoint on an event loop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>
#include <future>
#include <string>

#include "metrics/exposition.h"
#include "metrics/http_endpoint.h"

namespace vendrake::metrics {
namespace {

constexpr int kApplications = 1000;
constexpr int kMachines = 20;

MetricsSnapshot LargeCensus() {
  MetricsSnapshot s;
  s.version = "3.61.02";
  s.processStartTimeSeconds = 1700000000;
  s.networkManagerRunning = true;
  for (int a = 0; a < kApplications; ++a) {
    ApplicationInstances app;
    app.application = "Application " + std::to_string(a);
    for (int m = 0; m < kMachines; ++m) {
      app.machines.push_back(
          {"10.77." + std::to_string(m / 250) + "." + std::to_string(m % 250 + 1), m % 7 + 1});
      app.networkInstances += m % 7 + 1;
    }
    s.census.push_back(std::move(app));
    if (a % 10 == 0) s.local.push_back({"Application " + std::to_string(a), 1});
  }
  return s;
}

// The census series alone, written by hand: what the text costs without a library.
std::string HandWritten(const MetricsSnapshot& s) {
  std::string out;
  char line[512];
  out += "# TYPE vendrake_instances gauge\n";
  for (const ApplicationInstances& app : s.census)
    for (const MachineInstances& m : app.machines) {
      int n = std::snprintf(line, sizeof line, "vendrake_instances{application=\"%s\",machine=\"%s\"} %d\n",
                            app.application.c_str(), m.machine.c_str(), m.instances);
      out.append(line, static_cast<size_t>(n));
    }
  out += "# TYPE vendrake_network_instances gauge\n";
  for (const ApplicationInstances& app : s.census) {
    int n = std::snprintf(line, sizeof line, "vendrake_network_instances{application=\"%s\"} %d\n",
                          app.application.c_str(), app.networkInstances);
    out.append(line, static_cast<size_t>(n));
  }
  return out;
}

void BM_ExpositionBaselineHandWritten(benchmark::State& state) {
  MetricsSnapshot s = LargeCensus();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = HandWritten(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExpositionBaselineHandWritten)->Unit(benchmark::kMillisecond);

void BM_Exposition(benchmark::State& state) {
  MetricsSnapshot s = LargeCensus();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = RenderExposition(s);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Exposition)->Unit(benchmark::kMillisecond);

// What a scrape costs the event loop: the snapshot handed to the worker.
void BM_SnapshotCopy(benchmark::State& state) {
  MetricsSnapshot s = LargeCensus();
  for (auto _ : state) {
    MetricsSnapshot copy = s;
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_SnapshotCopy)->Unit(benchmark::kMillisecond);

// One blocking GET on loopback; the bytes of the answer.
size_t Fetch(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  size_t total = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char request[] = "GET /metrics HTTP/1.1\r\n\r\n";
    ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL);
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) total += static_cast<size_t>(n);
  }
  ::close(fd);
  return total;
}

// The whole scrape: connection, snapshot rendered at the request, answer read to its end. The
// endpoint runs on this thread's event loop, the client on another.
void BM_ScrapeOverLoopback(benchmark::State& state) {
  MetricsSnapshot s = LargeCensus();
  HttpEndpoint endpoint([&s] { return [snapshot = s] { return RenderExposition(snapshot); }; });
  std::string problem;
  if (!endpoint.Listen({"127.0.0.1", 0}, problem)) {
    state.SkipWithError(problem.c_str());
    return;
  }
  size_t bytes = 0;
  for (auto _ : state) {
    std::future<size_t> fetched = std::async(std::launch::async, [&] { return Fetch(endpoint.Port()); });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (fetched.wait_for(std::chrono::seconds(0)) == std::future_status::ready) loop.quit();
    });
    poll.start(1);
    loop.exec();
    bytes = fetched.get();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ScrapeOverLoopback)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vendrake::metrics

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
