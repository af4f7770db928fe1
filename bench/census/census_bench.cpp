// Census speed and size. Each speed figure comes with a baseline measured in the same run, a plain
// copy with exclusive-or of the same bytes, so that the ratio can be compared across machines. The
// figures printed at the end use CPU time, which a busy machine disturbs less than wall time.
//
//   census_bench                   all benchmarks, then the figures against their targets
//   census_bench --benchmark_filter=Memory
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "census/dispatch.h"
#include "census/protocol.h"
#include "lifelist/life_list.h"

namespace vendrake {
namespace {

std::string AppName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "Application%03d", i);
  return name;
}

std::string MachineIp(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// apps applications, each running once on each of machines machines.
void FillCensus(RunningApps& census, int apps, int machines) {
  for (int a = 0; a < apps; ++a) {
    std::string name = AppName(a);
    census.Add(name);
    RunningApp& app = *census.Item(name);
    for (int m = 0; m < machines; ++m) app.SetValue(MachineIp(m), 1);
  }
}

// What the copy-and-xor baseline does: every byte once, with its position.
void XorCopy(const std::string& in, std::string& out) {
  out.resize(in.size());
  std::memcpy(out.data(), in.data(), in.size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ static_cast<char>(i + 1));
}

// Two APP_RES of 10 records from one of the 20 machines, with counts that alternate between 2 and
// 1, so that every datagram changes the census and the census stays the same size.
std::vector<std::string> ReceivedAnswers() {
  std::vector<std::string> datagrams;
  for (int count : {2, 1}) {
    std::string text = "APP_RES";
    for (int a = 0; a < 10; ++a) text += "#" + BuildRecord(AppName(a * 10), 0, count);
    datagrams.push_back(Crypt(text));
  }
  return datagrams;
}

// The life list of the machine (the first of 20) that runs each of apps applications once.
void FillLifeList(LifeList& lifeList, int apps) {
  for (int a = 0; a < apps; ++a) lifeList.Add(AppName(a));
}

// A peer's answer as the network manager applies it: this machine's records guarded, within the
// bounds, through the dispatch the manager uses. With noteChanges, every change of a count is noted
// for the census observers, as in the daemon; each of these datagrams changes ten counts.
void ReceiveAppRes(benchmark::State& state, bool noteChanges) {
  RunningApps census;
  FillCensus(census, 100, 20);
  LifeList lifeList;
  FillLifeList(lifeList, 100);
  const std::vector<std::string> datagrams = ReceivedAnswers();
  const std::string sender = MachineIp(7);
  const std::string localIp = MachineIp(0);
  const CensusBounds bounds;
  ApplyContext context;
  context.sender = sender;
  context.localIp = localIp;
  context.local = &lifeList;
  context.bounds = &bounds;
  std::vector<CountChange> changes;
  if (noteChanges) context.changes = &changes;
  ApplyOutcome outcome;
  struct Applier : MessageHandler {
    void OnRequest(std::string_view) override {}
    void OnSummaryRequest(std::string_view) override {}
    void OnAnswer(std::string_view, std::string_view records) override {
      ApplyRecords(*census, *context, records, *outcome);
    }
    void OnSummaryAnswer(std::string_view, std::string_view) override {}
    void OnCountChange(std::string_view, std::string_view) override {}
    RunningApps* census;
    const ApplyContext* context;
    ApplyOutcome* outcome;
  } applier;
  applier.census = &census;
  applier.context = &context;
  applier.outcome = &outcome;
  size_t n = 0;
  for (auto _ : state) {
    auto parsed = ParseDatagram(datagrams[n++ & 1]);
    Dispatch(*parsed, sender, applier);
    changes.clear();
  }
  if (outcome.overBound != 0) state.SkipWithError("records dropped over the bounds");
  state.SetItemsProcessed(state.iterations());
  if (census.Count() != 100) state.SkipWithError("the census changed size");
}

void BM_ReceiveAppRes(benchmark::State& state) { ReceiveAppRes(state, false); }
void BM_ReceiveAppResNotingChanges(benchmark::State& state) { ReceiveAppRes(state, true); }

void BM_ReceiveAppResBaseline(benchmark::State& state) {
  const std::vector<std::string> datagrams = ReceivedAnswers();
  std::string out;
  size_t n = 0;
  for (auto _ : state) {
    XorCopy(datagrams[n++ & 1], out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

// The census of a machine (the first of 20) that runs 100 applications.
void AnswerCensus(RunningApps& census) { FillCensus(census, 100, 20); }

void BM_BuildAnswers(benchmark::State& state) {
  RunningApps census;
  AnswerCensus(census);
  LifeList lifeList;
  FillLifeList(lifeList, 100);
  const std::string localIp = MachineIp(0);
  size_t bytes = 0;
  for (auto _ : state) {
    AnswerTexts answers = BuildAnswers(census, localIp, &lifeList, AnswerKind::kAppRes);
    for (const std::string& text : answers.texts) {
      std::string datagram = Crypt(text);
      bytes += datagram.size();
      benchmark::DoNotOptimize(datagram.data());
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["datagrams"] =
      static_cast<double>(BuildAnswers(census, localIp, &lifeList, AnswerKind::kAppRes).texts.size());
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}

void BM_BuildAnswersBaseline(benchmark::State& state) {
  RunningApps census;
  AnswerCensus(census);
  LifeList lifeList;
  FillLifeList(lifeList, 100);
  const std::vector<std::string> texts =
      BuildAnswers(census, MachineIp(0), &lifeList, AnswerKind::kAppRes).texts;
  std::string out;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      XorCopy(text, out);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

double ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Runs first, while the heap is fresh, so that the growth is the census's own.
void BM_CensusMemory(benchmark::State& state) {
  constexpr int kApps = 10000;
  constexpr int kMachines = 50;
  double rssGrowth = 0;
  double heapGrowth = 0;
  for (auto _ : state) {
    double rssBefore = ResidentBytes();
    size_t heapBefore = mallinfo2().uordblks;
    auto census = std::make_unique<RunningApps>();
    FillCensus(*census, kApps, kMachines);
    rssGrowth = ResidentBytes() - rssBefore;
    heapGrowth = static_cast<double>(mallinfo2().uordblks - heapBefore);
    state.PauseTiming();
    census.reset();
    state.ResumeTiming();
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  state.counters["rss_growth_MiB"] = rssGrowth / kMiB;
  state.counters["heap_MiB"] = heapGrowth / kMiB;
  state.counters["heap_bytes_per_machine"] = heapGrowth / (kApps * kMachines);
}

// Once only: a second census would reuse the heap the first one gave back.
BENCHMARK(BM_CensusMemory)->Iterations(1)->Repetitions(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReceiveAppResBaseline);
BENCHMARK(BM_ReceiveAppRes);
BENCHMARK(BM_ReceiveAppResNotingChanges);
BENCHMARK(BM_BuildAnswersBaseline);
BENCHMARK(BM_BuildAnswers);

// Keeps each run's time per iteration, to set every figure against its baseline at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // With repetitions the median stands for the benchmark; it is reported after the single runs.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      nsPerIteration_[run.run_name.function_name] = run.GetAdjustedCPUTime() * Scale(run.time_unit);
      counters_[run.run_name.function_name] = run.counters;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintFigures() const {
    std::printf("\nFigures (targets from the census's requirements):\n");
    Speed("receive APP_RES of 10 records on 100 apps x 20 machines", "BM_ReceiveAppRes", 500000);
    Speed("the same, its 10 count changes noted for the census observers", "BM_ReceiveAppResNotingChanges",
          500000, "BM_ReceiveAppResBaseline");
    Speed("build and scramble the answers of 100 apps", "BM_BuildAnswers", 200000);
    auto memory = counters_.find("BM_CensusMemory");
    if (memory != counters_.end())
      std::printf(
          "  census of 10,000 apps x 50 machines: %.1f MiB resident growth, %.1f MiB heap (target < 100 "
          "MB)\n",
          memory->second.at("rss_growth_MiB").value, memory->second.at("heap_MiB").value);
  }

 private:
  static double Scale(benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kNanosecond:
        return 1;
      case benchmark::kMicrosecond:
        return 1e3;
      case benchmark::kMillisecond:
        return 1e6;
      case benchmark::kSecond:
        return 1e9;
    }
    return 1;
  }

  void Speed(const char* what, const std::string& name, double target, std::string baseline = {}) const {
    auto op = nsPerIteration_.find(name);
    auto base = nsPerIteration_.find(baseline.empty() ? name + "Baseline" : baseline);
    if (op == nsPerIteration_.end() || base == nsPerIteration_.end()) return;
    double perSecond = 1e9 / op->second;
    std::printf(
        "  %s: %.0f/s (target %.0f/s, %s), %.0f ns against a %.1f ns copy-and-xor baseline: ratio %.1f\n",
        what, perSecond, target, perSecond >= target ? "met" : "NOT MET", op->second, base->second,
        op->second / base->second);
  }

  std::map<std::string, double> nsPerIteration_;
  std::map<std::string, benchmark::UserCounters> counters_;
};

}  // namespace
}  // namespace vendrake

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vendrake::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintFigures();
  benchmark::Shutdown();
  return 0;
}
