// One instance's whole life as a client sees it (create, log on, start while another instance of
// the application runs, terminate, release) against five round trips to a trivial method of the
// same daemon on the same bus, measured in the same run: the life should run at no less than half
// the rate of the five round trips. Also the daemon's resident memory while idle, with its status
// window hidden. The daemon runs in a sandbox host of its own (network namespaces, root).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "daemon_env.h"

namespace vendrake::host_test {
namespace {

struct BenchEnv {
  SandboxLan lan{1};
  std::unique_ptr<Daemon> daemon;
  std::unique_ptr<Client> client;
  QString holder;  // the instance that keeps the network manager running
  long rssFresh = 0, rssRunning = 0, rssIdleAgain = 0;
};
BenchEnv* env = nullptr;

QDBusMessage Ok(const QDBusMessage& reply, benchmark::State& state) {
  if (reply.type() == QDBusMessage::ErrorMessage) state.SkipWithError(qPrintable(reply.errorMessage()));
  return reply;
}

void BM_InstanceLife(benchmark::State& state) {
  Client& c = *env->client;
  for (auto _ : state) {
    QString path = c.Create(QStringLiteral("Vendrake.Connection"));
    if (path.isEmpty()) {
      state.SkipWithError("CreateObject failed");
      break;
    }
    Ok(c.Call(path, kConnectionIface, QStringLiteral("Initialize"), {QStringLiteral("Bench")}), state);
    Ok(c.Call(path, kConnectionIface, QStringLiteral("StartNetworkValidation")), state);
    Ok(c.Call(path, kConnectionIface, QStringLiteral("Terminate")), state);
    Ok(c.Call(path, kObjectIface, QStringLiteral("Release")), state);
    // The daemon's own datagrams of this life come back through its loop, not through ours.
  }
}
BENCHMARK(BM_InstanceLife)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The baseline: five round trips to a method that does nothing.
void BM_InstanceLifeBaseline(benchmark::State& state) {
  Client& c = *env->client;
  for (auto _ : state) {
    for (int i = 0; i < 5; ++i)
      Ok(c.Call(kRoot, QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping")), state);
  }
}
BENCHMARK(BM_InstanceLifeBaseline)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        realNs_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  // Rate of the life over rate of the five round trips.
  double Ratio() const {
    auto life = realNs_.find("BM_InstanceLife/min_time:2.000/real_time");
    auto base = realNs_.find("BM_InstanceLifeBaseline/min_time:2.000/real_time");
    if (life == realNs_.end() || base == realNs_.end() || life->second <= 0) return 0;
    return base->second / life->second;
  }

 private:
  std::map<std::string, double> realNs_;
};

}  // namespace
}  // namespace vendrake::host_test

int main(int argc, char** argv) {
  using namespace vendrake::host_test;
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::string why = DaemonTestsUnavailable();
  if (!why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 77;
  }
  BenchEnv bench;
  env = &bench;
  Daemon::Options options;
  options.licenseLines = {};  // no LOG_LEVEL: the log holds only its frame, as in service
  options.extraArguments = {QStringLiteral("--stay")};
  bench.daemon = std::make_unique<Daemon>(bench.lan, 1, options);
  if (!bench.daemon->Start()) {
    std::printf("the daemon did not start: %s\n", qPrintable(bench.daemon->Output()));
    return 1;
  }
  bench.client = std::make_unique<Client>(bench.daemon->BusAddress());
  bench.rssFresh = bench.daemon->RssKiB();
  bench.holder = bench.client->StartInstance(QStringLiteral("Bench"));
  if (bench.holder.isEmpty()) {
    std::printf("the holding instance did not start\n");
    return 1;
  }
  bench.rssRunning = bench.daemon->RssKiB();

  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  bench.client->Release(bench.holder);
  WaitUntil([&] { return bench.client->CensusText().isEmpty(); });
  bench.rssIdleAgain = bench.daemon->RssKiB();
  double ratio = reporter.Ratio();
  std::printf("\ninstance life at %.2f of the rate of five trivial round trips (target >= 0.5): %s\n", ratio,
              ratio >= 0.5 ? "met" : "NOT MET");
  std::printf(
      "daemon resident memory, window hidden: %ld KiB idle at start, %ld KiB with the network manager "
      "running, %ld KiB idle after\n",
      bench.rssFresh, bench.rssRunning, bench.rssIdleAgain);
  bench.client.reset();
  bench.daemon.reset();
  benchmark::Shutdown();
  return ratio >= 0.5 ? 0 : 1;
}
