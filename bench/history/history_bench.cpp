// History speed and size.
//
// Reports: a history file of one year of 100 applications whose network count changes every ten
// minutes (about 5.3 million rows), made by the benchmark, then a report by day over the last month
// and over the whole year, and the file's size.
//
// Trimming: the daily removal of rows past HistoryDays from that file.
//
// The bound: a file filled by a flood of made-up names (each counted on one machine for a
// moment), then trimmed to seven eighths of what it holds, as the recorder does once the file
// reaches HistoryMaxMegabytes; the time per trim and per MiB freed.
//
// Recording: the cost of one census change with the recorder following the census (its series,
// the batch, and the once-a-second transaction, amortised), against the same change applied to the
// census and reported to an observer that does nothing, in the same run.
//
//   history_bench                   all benchmarks
//   history_bench --benchmark_filter=Report
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "census/protocol.h"
#include "history/history_recorder.h"
#include "history/usage_report.h"

namespace vendrake::history {
namespace {

constexpr int kApps = 100;
constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kDay = 24 * 60 * kMinute;
constexpr int64_t kYearStart = 1704067200000;  // 2024-01-01T00:00Z
constexpr int64_t kYearEnd = kYearStart + 365 * kDay;

std::string AppName(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "Application%03d", i);
  return name;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The year's file, made once for all report benchmarks and removed at exit.
class YearOfHistory {
 public:
  YearOfHistory() {
    char dir[] = "/tmp/vendrake-history-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    dir_ = dir;
    auto started = std::chrono::steady_clock::now();
    int64_t now = kYearStart;
    RecorderOptions options;
    options.file = dir_ + "/history.db";
    options.clock = [&now] { return now; };
    recorder_ = std::make_unique<HistoryRecorder>(options);
    recorder_->OnServiceStarted();
    // The applications, then the rows in the file's own order, in one statement each: the
    // recorder's batches would take minutes for a year.
    std::vector<CountChange> first;
    for (int a = 0; a < kApps; ++a) first.push_back({AppName(a), "10.0.0.1", 0, 1, 1});
    recorder_->OnCensusChanged(first);
    now += 1000;
    recorder_->Tick(now);
    Database& db = recorder_->Store()->database();
    db.Execute("BEGIN");
    db.Execute(
        "WITH RECURSIVE t(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM t WHERE i < 52559)"
        " INSERT INTO net_counts(app, at_ms, count)"
        " SELECT a.id, " + std::to_string(kYearStart) + " + t.i * 600000, abs(random() % 40)"
        " FROM applications a, t ORDER BY a.id, t.i");
    db.Execute("COMMIT");
    db.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
    now = kYearEnd;
    recorder_->Tick(now);  // the session is seen to the end of the year
    rows_ = db.QueryInt("SELECT COUNT(*) FROM net_counts");
    bytes_ = db.QueryInt("PRAGMA page_count") * db.QueryInt("PRAGMA page_size");
    generationSeconds_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  ~YearOfHistory() {
    recorder_.reset();
    std::filesystem::remove_all(dir_);
  }

  HistoryStore& store() { return *recorder_->Store(); }
  int64_t rows() const { return rows_; }
  int64_t bytes() const { return bytes_; }
  double generationSeconds() const { return generationSeconds_; }

 private:
  std::string dir_;
  std::unique_ptr<HistoryRecorder> recorder_;
  int64_t rows_ = 0;
  int64_t bytes_ = 0;
  double generationSeconds_ = 0;
};

YearOfHistory& Year() {
  static YearOfHistory year;
  return year;
}

void ReportByDay(benchmark::State& state, int64_t from) {
  YearOfHistory& year = Year();
  ReportQuery query;
  for (int64_t t = from; t <= kYearEnd; t += kDay) query.boundaries.push_back(t);
  size_t steps = 0;
  for (auto _ : state) {
    UsageReport report = BuildUsageReport(year.store(), query, kYearEnd);
    steps = report.applications.size() * (query.boundaries.size() - 1);
    benchmark::DoNotOptimize(report);
  }
  state.counters["applications_x_steps"] = static_cast<double>(steps);
  state.counters["rows_in_file"] = static_cast<double>(year.rows());
  state.counters["file_MiB"] = static_cast<double>(year.bytes()) / (1024.0 * 1024.0);
  state.counters["generation_s"] = year.generationSeconds();
}

void BM_ReportByDayOverOneMonth(benchmark::State& state) { ReportByDay(state, kYearEnd - 30 * kDay); }
void BM_ReportByDayOverOneYear(benchmark::State& state) { ReportByDay(state, kYearStart); }
BENCHMARK(BM_ReportByDayOverOneMonth)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ReportByDayOverOneYear)->Unit(benchmark::kMillisecond)->Iterations(2);

// The daily trim of the year's file: the oldest two days go (about 28,800 rows), the last count of
// each application before them stays. Runs after the reports, which it would change.
void BM_DailyTrimOfTheYear(benchmark::State& state) {
  YearOfHistory& year = Year();
  Database& db = year.store().database();
  int64_t before = db.QueryInt("SELECT COUNT(*) FROM net_counts");
  for (auto _ : state) year.store().RemoveOlderThan(kYearStart + 2 * kDay);
  state.counters["rows_removed"] = static_cast<double>(before - db.QueryInt("SELECT COUNT(*) FROM net_counts"));
}
BENCHMARK(BM_DailyTrimOfTheYear)->Unit(benchmark::kMillisecond)->Iterations(1);

// A flood's file of the argument's MiB: names that came and went, one every 50 ms, each with its
// rise and fall on one machine and in the network count, made in a few statements.
void BM_TrimOfAFloodedFile(benchmark::State& state) {
  const int64_t mebibytes = state.range(0);
  char dir[] = "/tmp/vendrake-history-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  {
    int64_t now = kYearStart;
    RecorderOptions options;
    options.file = std::string(dir) + "/history.db";
    options.clock = [&now] { return now; };
    HistoryRecorder recorder(options);
    recorder.OnServiceStarted();
    recorder.Tick(now);
    Database& db = recorder.Store()->database();
    // Some 60 bytes a name with its four rows.
    const int64_t names = mebibytes * 1024 * 1024 / 60;
    const std::string n = std::to_string(names);
    const std::string t0 = std::to_string(kYearStart);
    db.Execute("BEGIN");
    db.Execute("INSERT INTO machines(address) VALUES('10.9.0.9')");
    db.Execute("WITH RECURSIVE t(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM t WHERE i < " + n +
               ") INSERT INTO applications(name) SELECT 'Flood' || i FROM t");
    const std::string rows = " SELECT a.id, " + t0 +
                             " + a.id * 50, 1 FROM applications a UNION ALL SELECT a.id, " + t0 +
                             " + a.id * 50 + 1000, 0 FROM applications a";
    db.Execute("INSERT INTO net_counts(app, at_ms, count)" + rows);
    db.Execute(
        "INSERT INTO machine_counts(app, machine, at_ms, count) SELECT app, 1, at_ms, count FROM net_counts");
    db.Execute("COMMIT");
    db.Execute("PRAGMA wal_checkpoint(TRUNCATE)");
    now = kYearStart + (names + 100) * 50;
    recorder.Tick(now);
    HistoryStore& store = *recorder.Store();
    const int64_t used = store.UsedBytes();
    BoundTrim trim;
    for (auto _ : state) trim = store.TrimToBytes(used - used / 8, now);
    state.counters["file_MiB"] = static_cast<double>(used) / (1024 * 1024);
    state.counters["rows_removed"] = static_cast<double>(trim.rows);
    state.counters["freed_MiB"] = static_cast<double>(used - trim.usedBytes) / (1024 * 1024);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrimOfAFloodedFile)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->Iterations(1);

// One change of an application's count on one of 20 machines, as an APP_INF brings it: the census
// applies it; with history on, the recorder follows and writes a batch once a second.
// Argument 0: counts go up and down by one (2, 1, 2, 1 ...), as in a flood of datagrams that flip
// counts; the falls are filled again at once and are not written. Argument 1: every change raises
// the count, so that every one is written: the most the recorder has to do.
struct ChangeStream {
  bool rising = false;
  RunningApps census;
  std::vector<std::string> apps;
  std::vector<std::string> machines;
  ChangeStream() {
    for (int a = 0; a < kApps; ++a) apps.push_back(AppName(a));
    for (int m = 0; m < 20; ++m) machines.push_back("10.0.0." + std::to_string(m + 1));
  }
  // The i-th change: its application, machine and new count, and the APP_INF body that brings it.
  void Next(size_t i, size_t& app, size_t& machine, int32_t& count, std::string& body) const {
    app = i % apps.size();
    machine = (i / apps.size()) % machines.size();
    size_t round = i / (apps.size() * machines.size());
    count = static_cast<int32_t>(rising ? 1 + round : 1 + (round + 1) % 2);
    body = BuildRecord(apps[app], 0, count);
  }
};

// An observer that does nothing: the census reports its changes whether history is on or not.
class NoObserver : public CensusObserver {
 public:
  void OnCensusChanged(std::span<const CountChange> changes) override { benchmark::DoNotOptimize(changes.data()); }
};

void BM_CensusChangeAlone(benchmark::State& state) {
  ChangeStream s;
  s.rising = state.range(0) == 1;
  NoObserver observer;
  CensusObserver* follower = &observer;
  benchmark::DoNotOptimize(follower);
  size_t i = 0, app = 0, machine = 0;
  int32_t count = 0;
  std::string body;
  for (auto _ : state) {
    s.Next(i++, app, machine, count, body);
    ApplyRecords(s.census, s.machines[machine], body);
    CountChange change{s.apps[app], s.machines[machine], count - 1, count, s.census.Item(s.apps[app])->NetCount()};
    follower->OnCensusChanged(std::span<const CountChange>(&change, 1));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CensusChangeWithHistory(benchmark::State& state) {
  ChangeStream s;
  s.rising = state.range(0) == 1;
  char dir[] = "/tmp/vendrake-history-bench-XXXXXX";
  if (mkdtemp(dir) == nullptr) std::abort();
  int64_t rows = 0;
  {
    RecorderOptions options;
    options.file = std::string(dir) + "/history.db";
    HistoryRecorder recorder(options);
    recorder.OnServiceStarted();
    size_t i = 0, app = 0, machine = 0;
    int32_t count = 0;
    std::string body;
    for (auto _ : state) {
      s.Next(i, app, machine, count, body);
      ApplyRecords(s.census, s.machines[machine], body);
      // What the census reports for the change: the application, the machine, the counts.
      CountChange change{s.apps[app], s.machines[machine], count - 1, count, s.census.Item(s.apps[app])->NetCount()};
      recorder.OnCensusChanged(std::span<const CountChange>(&change, 1));
      // The daemon's timer ticks once a second; ticking more often costs a clock read.
      if ((i & 255) == 0) recorder.Tick(NowMs());
      ++i;
    }
    recorder.OnServiceStopped();
    rows = recorder.Store()->database().QueryInt("SELECT (SELECT COUNT(*) FROM net_counts) + "
                                                 "(SELECT COUNT(*) FROM machine_counts)");
  }
  std::filesystem::remove_all(dir);
  state.SetItemsProcessed(state.iterations());
  state.counters["rows_written"] = static_cast<double>(rows);
}

BENCHMARK(BM_CensusChangeAlone)->Arg(0)->Arg(1)->MinTime(2.0);
BENCHMARK(BM_CensusChangeWithHistory)->Arg(0)->Arg(1)->MinTime(2.0);

}  // namespace
}  // namespace vendrake::history

BENCHMARK_MAIN();
