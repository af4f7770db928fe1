// Speed of the caps.
//
// The check at a start: the caps read afresh from the registry file and the decision taken, as
// StartNetworkValidation does before it files an instance, against one setting read from the same
// file (what every start already pays for LOG_LEVEL and the like), in alternating batches of the
// same run. Argument: the number of caps in the Limits key (0: no Limits key at all).
//
// The overdraft tracker following the census: one change of a capped application's count on one of
// 20 machines, below its cap, with the tracker as the census's observer, against the same change
// reported to an observer that does nothing, in alternating batches of the same run.
//
//   limits_bench
//   limits_bench --benchmark_filter=StartCheck
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "census/census_events.h"
#include "limits/overdraft_tracker.h"
#include "limits/start_gate.h"
#include "site_registry.h"
#include "support/registry.h"

namespace vendrake {
namespace {

using Clock = std::chrono::steady_clock;

std::string AppName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "Application%03d", i);
  return name;
}

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vendrake-limits-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return path;
  }

 private:
  std::string path_;
};

// A registry file as a site keeps it: about 200 lines of other programs' settings, the service's
// own, and a Limits key of caps applications (none when caps is 0), every cap at 20.
std::string RegistryWithCaps(int caps) {
  std::string text = bench_registry::HeaderAndOtherPrograms(24);
  text += "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"LogFilesDir\"=\"/var/log/vendrake\"\r\n\r\n";
  text += "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n\"LOG_LEVEL\"=dword:00000000\r\n";
  text += "\"LIMIT_ACTION\"=\"refuse\"\r\n\r\n";
  if (caps > 0) {
    text += "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\r\n";
    for (int a = 0; a < caps; ++a) text += "\"" + AppName(a) + "\"=dword:00000014\r\n";
  }
  return text;
}

// Counters "check_us" and "read_us": a start's cap check and one setting read, each from the file
// as it is on disk (read whole every time, parsed again only when it changed); "ratio" is the
// check's time over the read's.
void BM_StartCheckVsOneSettingRead(benchmark::State& state) {
  const int caps = static_cast<int>(state.range(0));
  BenchDir dir;
  SetRegistryFile(dir.Write("vendrake.reg", RegistryWithCaps(caps)));
  // The last application in the key: the lookup's worst place, though the map makes it no worse.
  const std::string application = AppName(caps > 0 ? caps - 1 : 0);
  constexpr int kBatch = 100;
  Clock::duration checkTime{}, readTime{};
  int64_t checks = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      StartDecision decision = CheckStart(application, 5);  // below the cap: the start goes on
      benchmark::DoNotOptimize(decision);
    }
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      RegVariant v = GetRegValue(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Licenses", "LOG_LEVEL", 0);
      benchmark::DoNotOptimize(v);
    }
    auto t2 = Clock::now();
    checkTime += t1 - t0;
    readTime += t2 - t1;
    checks += kBatch;
  }
  double checkUs = std::chrono::duration<double, std::micro>(checkTime).count() / static_cast<double>(checks);
  double readUs = std::chrono::duration<double, std::micro>(readTime).count() / static_cast<double>(checks);
  state.counters["check_us"] = checkUs;
  state.counters["read_us"] = readUs;
  state.counters["ratio"] = checkUs / readUs;
  SetRegistryFile(std::nullopt);
}
BENCHMARK(BM_StartCheckVsOneSettingRead)->Arg(0)->Arg(100)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

class NoObserver : public CensusObserver {
 public:
  void OnCensusChanged(std::span<const CountChange> changes) override { benchmark::DoNotOptimize(changes.data()); }
};

// Counters "tracker_ns" and "nothing_ns" per change; "added_ns" is their difference. 100 capped
// applications on 20 machines, each machine's count flapping between 1 and 0, so that the network
// count stays below the cap of 20 and no overdraft opens: the tracker's everyday cost.
void BM_CensusChangeWithTrackerVsNothing(benchmark::State& state) {
  constexpr int kApps = 100;
  constexpr int kMachines = 20;
  BenchDir dir;
  SetRegistryFile(dir.Write("vendrake.reg", RegistryWithCaps(kApps)));
  OverdraftTracker tracker;  // the caps from the file, at most once a second of the real clock
  NoObserver nothing;
  // Called through the census's interface, as the census calls its observers.
  std::vector<CensusObserver*> observers{&tracker, &nothing};
  benchmark::ClobberMemory();

  std::vector<std::string> apps, machines;
  for (int a = 0; a < kApps; ++a) apps.push_back(AppName(a));
  for (int m = 0; m < kMachines; ++m) machines.push_back("10.0.0." + std::to_string(m + 1));
  // The changes, made before the clock runs: change i sets machine (i / apps) of app (i % apps)
  // to 1 in even rounds and back to 0 in odd ones, with the network count that follows.
  std::vector<CountChange> changes;
  const int perRound = kApps * kMachines;
  for (int i = 0; i < 2 * perRound; ++i) {
    int app = i % kApps, machine = (i / kApps) % kMachines;
    bool up = i < perRound;
    int before = up ? machine : kMachines - machine;  // machines of this app at 1 before the change
    changes.push_back(CountChange{apps[app], machines[machine], up ? 0 : 1, up ? 1 : 0, up ? before + 1 : before - 1});
  }

  constexpr size_t kBatch = 1000;
  Clock::duration trackerTime{}, nothingTime{};
  int64_t n = 0;
  size_t i = 0, j = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (size_t k = 0; k < kBatch; ++k, i = (i + 1) % changes.size())
      observers[0]->OnCensusChanged(std::span<const CountChange>(&changes[i], 1));
    auto t1 = Clock::now();
    for (size_t k = 0; k < kBatch; ++k, j = (j + 1) % changes.size())
      observers[1]->OnCensusChanged(std::span<const CountChange>(&changes[j], 1));
    auto t2 = Clock::now();
    trackerTime += t1 - t0;
    nothingTime += t2 - t1;
    n += static_cast<int64_t>(kBatch);
  }
  double trackerNs = std::chrono::duration<double, std::nano>(trackerTime).count() / static_cast<double>(n);
  double nothingNs = std::chrono::duration<double, std::nano>(nothingTime).count() / static_cast<double>(n);
  state.counters["tracker_ns"] = trackerNs;
  state.counters["nothing_ns"] = nothingNs;
  state.counters["added_ns"] = trackerNs - nothingNs;
  std::vector<LimitFigures> figures = tracker.Figures();
  int64_t overdrafts = 0;
  for (const LimitFigures& f : figures) overdrafts += static_cast<int64_t>(f.overdrafts);
  state.counters["overdrafts"] = static_cast<double>(overdrafts);  // 0: the counts stayed below the caps
  SetRegistryFile(std::nullopt);
}
BENCHMARK(BM_CensusChangeWithTrackerVsNothing)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace
}  // namespace vendrake

BENCHMARK_MAIN();
