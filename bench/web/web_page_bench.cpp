// The census page's live part for a census of 1,000 machines x 50 applications: written whole at
// each change that open pages hear of, against the Prometheus exposition of the same census in
// the same run (what a scrape costs the worker already), and the event made of it.
#include <benchmark/benchmark.h>

#include <string>

#include "metrics/exposition.h"
#include "web/page_render.h"

namespace vendrake::web {
namespace {

constexpr int kApplications = 50;
constexpr int kMachines = 1000;

PageData LargeCensus() {
  PageData data;
  data.figures.version = "3.61.02";
  data.figures.networkManagerRunning = true;
  for (int a = 0; a < kApplications; ++a) {
    metrics::ApplicationInstances app;
    app.application = "Application " + std::to_string(a);
    for (int m = 0; m < kMachines; ++m) {
      if ((m + a) % 3 == 0) continue;  // not every machine runs every application
      app.machines.push_back(
          {"10.77." + std::to_string(m / 250) + "." + std::to_string(m % 250 + 1), m % 4 + 1});
      app.networkInstances += m % 4 + 1;
    }
    data.figures.census.push_back(std::move(app));
    if (a % 5 == 0) data.figures.limits.push_back({"Application " + std::to_string(a), 2000, false, 0, 0, 0});
  }
  data.nowMs = 1'800'000'000'000;
  return data;
}

// The baseline: the exposition of the same census, as a scrape writes it.
void BM_ExpositionOfTheSameCensus(benchmark::State& state) {
  const PageData data = LargeCensus();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = metrics::RenderExposition(data.figures);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ExpositionOfTheSameCensus)->Unit(benchmark::kMillisecond);

void BM_CensusPageLivePart(benchmark::State& state) {
  const PageData data = LargeCensus();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string live = RenderLive(data);
    bytes = live.size();
    benchmark::DoNotOptimize(live);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CensusPageLivePart)->Unit(benchmark::kMillisecond);

void BM_CensusPageEvent(benchmark::State& state) {
  const std::string live = RenderLive(LargeCensus());
  for (auto _ : state) {
    std::string event = CensusEvent(live);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_CensusPageEvent)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vendrake::web

BENCHMARK_MAIN();
