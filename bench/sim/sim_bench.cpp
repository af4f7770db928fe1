// The census simulator's speed: 2,000 machines, ten request cycles at 1 % loss, in wall time (the
// target: under a minute on two cores). 100 of the machines keep and measure a census of their
// own; the others take what their decisions depend on (see tools/sim/lan_sim.h). The baseline,
// measured in the same run: the census receive alone, one answer datagram filed into a census of
// 2,000 machines, as many times as the simulation handed datagrams to census-keeping cores.
//
//   sim_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "census/protocol.h"
#include "census/running_apps.h"
#include "sim/lan_sim.h"

namespace vendrake {
namespace {

int64_t g_delivered = 0;

void BM_TenCyclesOf2000MachinesAt1Percent(benchmark::State& state) {
  for (auto _ : state) {
    sim::Options o;
    o.machines = 2000;
    o.observers = 100;
    o.loss = 0.01;
    o.seed = 1;
    sim::LanSim lan(o);
    lan.StartSettled(5);
    lan.Measure(10);
    g_delivered = lan.Result().delivered;
    state.counters["delivered"] = static_cast<double>(g_delivered);
    state.counters["right_%"] = 100.0 * static_cast<double>(lan.Result().samplesRight) /
                                static_cast<double>(std::max<int64_t>(1, lan.Result().samples));
  }
}
BENCHMARK(BM_TenCyclesOf2000MachinesAt1Percent)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The baseline: the same number of answers filed into one census of 2,000 machines.
void BM_BaselineCensusReceive(benchmark::State& state) {
  RunningApps census;
  std::vector<std::string> machines;
  for (int m = 0; m < 2000; ++m) {
    machines.push_back("10.0." + std::to_string(m / 250) + "." + std::to_string(m % 250 + 1));
    ApplyRecords(census, machines.back(), "App" + std::to_string(m % 20 + 1) + "|0|1");
  }
  const std::string body = "App3|0|1#App7|0|2";
  for (auto _ : state) {
    const int64_t n = g_delivered > 0 ? g_delivered : 1000000;
    for (int64_t i = 0; i < n; ++i) ApplyRecords(census, machines[static_cast<size_t>(i % 2000)], body);
  }
}
BENCHMARK(BM_BaselineCensusReceive)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vendrake

BENCHMARK_MAIN();
