// The status window under load, on Qt's offscreen platform.
//
// BM_ShowInfo: one rebuild of the listing and the title for 1,000 applications on 10 machines.
// BM_InfoListing: the listing text alone, for comparison.
// BM_Flood: a flood of APP_INF datagrams through the manager's receive handler, one turn of the
//   event loop after each (as the socket's events would come), with the same census of 1,000 x 10;
//   phases with the window hidden and shown alternate in one run. visible_to_hidden is the shown
//   rate over the hidden rate (the target is at least 0.8). synchronous_to_hidden is what a window
//   that rebuilt the listing at every census update would leave, for comparison.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "census/running_apps.h"
#include "fake_lan.h"
#include "join_now.h"
#include "netmgr/network_manager.h"
#include "window/status_window.h"

namespace vendrake {
namespace {

constexpr int kApps = 1000;
constexpr int kMachines = 10;

std::string AppName(int i) { return "Application" + std::to_string(i); }
std::string MachineAddress(int m) { return "10.0.1." + std::to_string(m + 1); }

// The sockets of the machine whose window is measured; it does not hear its own broadcasts.
DatagramSocketFactory ThisMachine(test_lan::FakeLan& lan) {
  lan.loseEchoOf.insert("10.0.0.5");
  return lan.HostSockets("10.0.0.5");
}

void FillCensus(RunningApps& apps, int appCount = kApps) {
  for (int a = 0; a < appCount; ++a) {
    apps.Add(AppName(a));
    for (int m = 0; m < kMachines; ++m) apps.Item(AppName(a))->SetValue(MachineAddress(m), 1 + (a + m) % 7);
  }
}

struct Bench {
  explicit Bench(int appCount = kApps)
      : appCount(appCount),
        manager([this]() -> RunningApps& { return apps; }, nullptr, ThisMachine(lan), MakeStatusWindow) {
    JoinNow(manager);
    FillCensus(apps, appCount);
    window().SetShown(true);
    QCoreApplication::processEvents();
  }
  ~Bench() { manager.Terminate(); }
  StatusWindow& window() { return dynamic_cast<StatusWindow&>(*manager.View()); }

  int appCount;
  RunningApps apps;
  test_lan::FakeLan lan;
  NetworkManager manager;
};

void BM_ShowInfo(benchmark::State& state) {
  Bench bench;
  for (auto _ : state) bench.window().ShowInfoNow();
  state.counters["lines"] = kApps * (kMachines + 1);
  state.counters["bytes"] = static_cast<double>(bench.window().InfoText().size());
}
BENCHMARK(BM_ShowInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InfoListing(benchmark::State& state) {
  RunningApps apps;
  FillCensus(apps);
  for (auto _ : state) benchmark::DoNotOptimize(InfoListing(apps));
}
BENCHMARK(BM_InfoListing)->Unit(benchmark::kMillisecond)->UseRealTime();

// Datagrams handled in one phase of the given length; synchronous rebuilds the listing after each.
double FloodRate(Bench& bench, std::chrono::milliseconds length, bool shown, bool synchronous,
                 int64_t& sequence) {
  bench.window().SetShown(shown);
  QCoreApplication::processEvents();
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + length;
  int64_t handled = 0;
  auto now = start;
  while (now < end) {
    for (int k = 0; k < 16; ++k, ++handled, ++sequence) {
      const int app = static_cast<int>(sequence % bench.appCount);
      const int machine = static_cast<int>((sequence / bench.appCount) % kMachines);
      const int count = 1 + static_cast<int>(sequence % 5);
      bench.lan.DeliverNow(MachineAddress(machine),
                           "APP_INF#" + AppName(app) + "|0|" + std::to_string(count));
      if (synchronous && shown) bench.window().ShowInfoNow();
      QCoreApplication::processEvents();
    }
    now = std::chrono::steady_clock::now();
  }
  return handled / std::chrono::duration<double>(now - start).count();
}

void BM_Flood(benchmark::State& state) {
  Bench bench(static_cast<int>(state.range(1)));
  const std::chrono::milliseconds phase(state.range(0));
  int64_t sequence = 0;
  double hidden = 0, visible = 0, synchronous = 0;
  for (auto _ : state) {
    // Hidden and shown alternate so that neither profits from a warmer cache or a quieter machine.
    hidden += FloodRate(bench, phase, false, false, sequence);
    visible += FloodRate(bench, phase, true, false, sequence);
    visible += FloodRate(bench, phase, true, false, sequence);
    hidden += FloodRate(bench, phase, false, false, sequence);
    synchronous += 2 * FloodRate(bench, phase, true, true, sequence);
  }
  state.counters["hidden_per_s"] = benchmark::Counter(hidden / (2 * state.iterations()));
  state.counters["visible_per_s"] = benchmark::Counter(visible / (2 * state.iterations()));
  state.counters["visible_to_hidden"] = visible / hidden;
  state.counters["synchronous_to_hidden"] = synchronous / hidden;
  state.counters["rebuilds"] = bench.window().RebuildCount();
}
BENCHMARK(BM_Flood)
    ->ArgNames({"phase_ms", "apps"})
    ->Args({1000, kApps})
    ->Args({1000, 1})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
}  // namespace vendrake

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  setenv("VENDRAKE_SECOND_MS", "1", 1);
  setenv("VENDRAKE_REGISTRY", "/nonexistent/vendrake.reg", 1);
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
