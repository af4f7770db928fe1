// Speed of the support modules: a trace entry against a bare append loop to the same directory, a
// trace entry above the level, and a registry read from a file of 200 lines.
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "site_registry.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake {
namespace {

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vendrake-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::string Write(const std::string& name, const std::string& text) const {
    std::ofstream(Path(name), std::ios::binary | std::ios::trunc) << text;
    return Path(name);
  }

 private:
  std::string path_;
};

// A census message as the network manager logs it at level 4.
constexpr std::string_view kText = "Received APP_RES from 10.77.1.2: Editor|0|3";
constexpr std::string_view kSource = "10.77.1.2";

// Opens the trace log of the process in dir at level 4 (once per process: later calls keep it).
std::string OpenTrace(const BenchDir& dir, int32_t level) {
  TraceResetForTesting();
  SetRegistryFile(
      dir.Write("vendrake.reg",
                "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n"
                "\"LogFilesDir\"=\"" +
                    dir.Path("") + "\"\r\n"));
  TraceOpen("3.61.02", level, "Vendrake_LOG.txt", "Vendrake");
  return TraceFilePath();
}

// The same line TraceWrite produces, written by a bare fopen/fputs/fclose.
std::string BareLine() {
  return FixLen("Vendrake", 16) + FixLen("12345.6789", 12) + FixLen("4", 7) + FixLen(kSource, 16) +
         std::string(kText) + "\r\n";
}

void BareAppend(const std::string& path, const std::string& line) {
  FILE* f = std::fopen(path.c_str(), "ab");
  if (f == nullptr) return;
  std::fputs(line.c_str(), f);
  std::fclose(f);
}

// Both loops in one benchmark, in alternating batches, so that they see the same disk and cache
// conditions; the counter "ratio" is trace entries per second over bare entries per second.
void BM_TraceWriteVsBareAppend(benchmark::State& state) {
  BenchDir dir;
  std::string tracePath = OpenTrace(dir, level::kDetail);
  std::string barePath = dir.Path("bare.txt");
  std::string line = BareLine();
  constexpr int kBatch = 200;
  using Clock = std::chrono::steady_clock;
  Clock::duration traceTime{}, bareTime{};
  int64_t entries = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) TraceWrite(level::kDetail, kText, kSource);
    auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) BareAppend(barePath, line);
    auto t2 = Clock::now();
    traceTime += t1 - t0;
    bareTime += t2 - t1;
    entries += kBatch;
    state.PauseTiming();
    ::truncate(tracePath.c_str(), 0);
    ::truncate(barePath.c_str(), 0);
    state.ResumeTiming();
  }
  double traceNs = std::chrono::duration<double, std::nano>(traceTime).count() / static_cast<double>(entries);
  double bareNs = std::chrono::duration<double, std::nano>(bareTime).count() / static_cast<double>(entries);
  state.counters["trace_ns"] = traceNs;
  state.counters["bare_ns"] = bareNs;
  state.counters["ratio"] = bareNs / traceNs;  // target: at least 0.8
  TraceResetForTesting();
  SetRegistryFile(std::nullopt);
}
BENCHMARK(BM_TraceWriteVsBareAppend)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

void BM_TraceWriteEnabled(benchmark::State& state) {
  BenchDir dir;
  std::string tracePath = OpenTrace(dir, level::kDetail);
  int64_t n = 0;
  for (auto _ : state) {
    TraceWrite(level::kDetail, kText, kSource);
    if (++n % 10000 == 0) ::truncate(tracePath.c_str(), 0);
  }
  TraceResetForTesting();
  SetRegistryFile(std::nullopt);
}
BENCHMARK(BM_TraceWriteEnabled)->Unit(benchmark::kMicrosecond);

void BM_BareAppend(benchmark::State& state) {
  BenchDir dir;
  std::string barePath = dir.Path("bare.txt");
  std::string line = BareLine();
  int64_t n = 0;
  for (auto _ : state) {
    BareAppend(barePath, line);
    if (++n % 10000 == 0) ::truncate(barePath.c_str(), 0);
  }
}
BENCHMARK(BM_BareAppend)->Unit(benchmark::kMicrosecond);

// Target: under 20 ns per call.
void BM_TraceWriteAboveLevel(benchmark::State& state) {
  BenchDir dir;
  OpenTrace(dir, level::kLifeCycle);
  for (auto _ : state) TraceWrite(level::kDetail, kText, kSource);
  TraceResetForTesting();
  SetRegistryFile(std::nullopt);
}
BENCHMARK(BM_TraceWriteAboveLevel);

// A registry file of 200 lines: sections of other programs, comments, all value forms, and the
// value asked for in the last section.
std::string Registry200Lines() {
  std::string text = bench_registry::HeaderAndOtherPrograms(24);  // 2 + 24 * 8 lines
  text += "[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"LogFilesDir\"=\"/var/log/vendrake\"\r\n";
  text += "\"ResourceDir\"=\"/usr/share/vendrake\"\r\n\r\n";
  text += "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n\"LOG_LEVEL\"=dword:00000003\r\n";
  text += "\"LOCAL_IP_ADDRESS\"=\"\"\r\n\"DISPLAY_LICENSEMONITOR\"=dword:00000000\r\n";
  return text;
}

// Target: under 50 us per read. The file is read on every call; it is parsed again only when its
// content changed.
void BM_GetRegValue200Lines(benchmark::State& state) {
  BenchDir dir;
  SetRegistryFile(dir.Write("vendrake.reg", Registry200Lines()));
  for (auto _ : state) {
    RegVariant v = GetRegValue(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Licenses", "LOG_LEVEL", 0);
    benchmark::DoNotOptimize(v);
  }
  SetRegistryFile(std::nullopt);
}
BENCHMARK(BM_GetRegValue200Lines)->Unit(benchmark::kMicrosecond);

// The same read when the file changes before every read, so that every read parses it anew.
void BM_GetRegValue200LinesChangedEveryTime(benchmark::State& state) {
  BenchDir dir;
  std::string a = dir.Write("a.reg", Registry200Lines());
  std::string b = dir.Write("b.reg", Registry200Lines() + "; changed\r\n");
  bool flip = false;
  for (auto _ : state) {
    SetRegistryFile((flip = !flip) ? a : b);
    RegVariant v = GetRegValue(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Licenses", "LOG_LEVEL", 0);
    benchmark::DoNotOptimize(v);
  }
  SetRegistryFile(std::nullopt);
}
BENCHMARK(BM_GetRegValue200LinesChangedEveryTime)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vendrake

BENCHMARK_MAIN();
