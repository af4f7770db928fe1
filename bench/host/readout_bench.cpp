// The census read-out that Snapshot sends: taken from the service's census, with and without the
// measuring of its size against the reply budget, for a census of 1,000 applications on 20
// machines each. The ratio of the two is what the measuring adds to every Snapshot.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "dbus/reply_budget.h"
#include "host/census_readout.h"
#include "service/service.h"

namespace {

using vendrake::Service;

std::unique_ptr<Service> LargeCensus() {
  // No socket is made: the census is filed as another site's machines would be.
  auto service = std::make_unique<Service>([] { return std::unique_ptr<vendrake::DatagramSocket>(); });
  for (int a = 0; a < 1000; ++a)
    for (int m = 0; m < 20; ++m)
      service->Census().SetRemoteCount("Application" + std::to_string(a), "S/10.1.0." + std::to_string(m + 1),
                                       1 + m % 3);
  return service;
}

void BM_TakeSnapshot(benchmark::State& state) {
  auto service = LargeCensus();
  for (auto _ : state) benchmark::DoNotOptimize(vendrake::host::TakeCensusSnapshot(*service));
}
BENCHMARK(BM_TakeSnapshot)->Unit(benchmark::kMillisecond);

void BM_TakeSnapshotAndMeasureIt(benchmark::State& state) {
  auto service = LargeCensus();
  for (auto _ : state) {
    vendrake::host::CensusSnapshot snap = vendrake::host::TakeCensusSnapshot(*service);
    benchmark::DoNotOptimize(vendrake::host::SnapshotWireBytes(snap) > vendrake::dbus::ReplyBudgetBytes());
  }
}
BENCHMARK(BM_TakeSnapshotAndMeasureIt)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
