// The census page's live part for a census of 1,000 machines x 50 applications: written whole at
// each change that open pages hear of, against the Prometheus exposition of the same census in
// the same run (what a scrape costs the worker already), and the event made of it.
#include <benchmark/benchmark.h>

#include <string>

#include "large_census.h"
#include "metrics/exposition.h"
#include "web/page_render.h"

namespace vendrake::web {
namespace {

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
