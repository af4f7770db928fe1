// A company of 2,000 machines in 20 sites, simulated by a publisher process (not 2,000 daemons),
// on a real mosquitto broker on 127.0.0.1. Measures, for a joining link:
//   - the time to hold the whole remote census, against a bare libmosquitto subscriber that only
//     counts the same retained messages (the baseline, same run, same broker);
//   - the heap and resident memory the remote census of 2,000 machines takes;
//   - the CPU it spends while 100 machines change a count every second, against the bare
//     subscriber receiving the same stream.
// Bounded: the churn runs for --seconds (default 10) twice; the whole run takes about 30 s.
//
//   sites_bench [--seconds N]
#include <malloc.h>
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sites/site_link.h"
#include "test_broker.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using vendrake::sites::AppCount;
using vendrake::sites::EncodeMachineCounts;
using vendrake::sites::TopicFor;
using Clock = std::chrono::steady_clock;

constexpr int kSites = 20;
constexpr int kMachinesPerSite = 100;
constexpr int kMachines = kSites * kMachinesPerSite;
constexpr int kApplicationsPerMachine = 5;
constexpr int kChangesPerSecond = 100;

std::string Site(int machine) {
  char name[8];
  std::snprintf(name, sizeof name, "S%02d", machine / kMachinesPerSite);
  return name;
}
std::string Address(int machine) {
  int inSite = machine % kMachinesPerSite;
  return "10." + std::to_string(machine / kMachinesPerSite) + ".0." + std::to_string(inSite + 1);
}
std::string Body(int machine, int32_t first) {
  std::vector<AppCount> counts;
  for (int a = 0; a < kApplicationsPerMachine; ++a) {
    counts.push_back({"Application" + std::to_string((machine + a) % 40), a == 0 ? first : 1 + a});
  }
  return EncodeMachineCounts({Site(machine), Address(machine), 1765590000, counts});
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
size_t HeapBytes() { return mallinfo2().uordblks; }
size_t ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The company's publisher: one connection that publishes for every machine. --fill publishes the
// 2,000 retained messages and waits until the broker has acknowledged each; --churn changes the
// first count of 100 machines every second for the given seconds.
int RunPublisher(const std::string& mode, int port, int seconds, int base) {
  mosquitto_lib_init();
  mosquitto* m = mosquitto_new("company", true, nullptr);
  static int acked = 0;
  mosquitto_publish_callback_set(m, [](mosquitto*, void*, int) { ++acked; });
  if (mosquitto_connect(m, "127.0.0.1", port, 30) != MOSQ_ERR_SUCCESS) return 1;
  auto deadline = Clock::now() + std::chrono::seconds(seconds + 30);
  int sent = 0;
  if (mode == "--fill") {
    for (int i = 0; i < kMachines; ++i) {
      std::string body = Body(i, 1);
      mosquitto_publish(m, nullptr, TopicFor(Site(i), Address(i)).c_str(), static_cast<int>(body.size()),
                        body.data(), 1, true);
      ++sent;
      mosquitto_loop(m, 0, 1);
    }
  } else {
    auto start = Clock::now();
    int next = 0;
    for (int second = 0; second < seconds; ++second) {
      for (int k = 0; k < kChangesPerSecond; ++k, ++next) {
        int machine = (next * 7) % kMachines;
        std::string body = Body(machine, base + second);
        mosquitto_publish(m, nullptr, TopicFor(Site(machine), Address(machine)).c_str(),
                          static_cast<int>(body.size()), body.data(), 1, true);
        ++sent;
      }
      while (Clock::now() < start + std::chrono::seconds(second + 1)) mosquitto_loop(m, 50, 1);
    }
  }
  while (acked < sent && Clock::now() < deadline) mosquitto_loop(m, 100, 1);
  mosquitto_disconnect(m);
  mosquitto_destroy(m);
  return acked == sent ? 0 : 1;
}

pid_t StartPublisher(const std::string& mode, int port, int seconds, int base = 2) {
  std::string self(4096, '\0');
  ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  self.resize(n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> argv = {self, mode, std::to_string(port), std::to_string(seconds), std::to_string(base)};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn(&pid, self.c_str(), nullptr, nullptr, args.data(), environ);
  return pid;
}

bool WaitPublisher(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The baseline: a bare subscriber that receives and counts, and does nothing with what it gets.
struct BareSubscriber {
  mosquitto* m = nullptr;
  long messages = 0;
  explicit BareSubscriber(int port) {
    m = mosquitto_new("bare", true, this);
    mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message*) {
      ++static_cast<BareSubscriber*>(self)->messages;
    });
    mosquitto_connect(m, "127.0.0.1", port, 30);
    mosquitto_subscribe(m, nullptr, "vendrake/+/+", 1);
  }
  ~BareSubscriber() {
    mosquitto_disconnect(m);
    mosquitto_destroy(m);
  }
  void RunFor(std::chrono::milliseconds d) {
    auto end = Clock::now() + d;
    while (Clock::now() < end) mosquitto_loop(m, 20, 1);
  }
  bool RunUntil(long count, std::chrono::seconds timeout) {
    auto end = Clock::now() + timeout;
    while (messages < count && Clock::now() < end) mosquitto_loop(m, 20, 1);
    return messages >= count;
  }
};

void Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  vendrake::sites_test::PumpUntil(done, timeout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && (std::string(argv[1]) == "--fill" || std::string(argv[1]) == "--churn")) {
    return RunPublisher(argv[1], std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  int seconds = 10;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--seconds") seconds = std::max(1, std::min(60, std::atoi(argv[i + 1])));
  }
  QCoreApplication app(argc, argv);
  mosquitto_lib_init();
  vendrake::sites_test::TestBroker broker("max_queued_messages 100000");
  if (!broker.Start()) {
    std::fprintf(stderr, "cannot start mosquitto\n");
    return 1;
  }
  if (!WaitPublisher(StartPublisher("--fill", broker.Port(), 0))) {
    std::fprintf(stderr, "the publisher could not fill the broker\n");
    return 1;
  }

  // Joining: the bare subscriber, then the link, each until it holds all 2,000 machines.
  auto t0 = Clock::now();
  double bareJoin = 0;
  {
    BareSubscriber bare(broker.Port());
    if (!bare.RunUntil(kMachines, 30s)) return 1;
    bareJoin = std::chrono::duration<double>(Clock::now() - t0).count();
  }

  // Churn: 100 changes a second, first with the bare subscriber alone (before the link exists, so
  // that nothing of it waits unread in the link's socket), then with the link alone.
  double bareCpu = 0;
  long bareMessages = 0;
  {
    BareSubscriber bare(broker.Port());
    bare.RunUntil(kMachines, 30s);
    bare.messages = 0;
    pid_t churn = StartPublisher("--churn", broker.Port(), seconds);
    double c0 = CpuSeconds();
    bare.RunFor(std::chrono::seconds(seconds) + 500ms);
    bareCpu = CpuSeconds() - c0;
    bareMessages = bare.messages;
    WaitPublisher(churn);
  }
  vendrake::sites::SiteSettings settings;
  settings.site = "HQ";
  settings.broker.host = "127.0.0.1";
  settings.broker.port = static_cast<uint16_t>(broker.Port());
  size_t heapBefore = HeapBytes();
  size_t rssBefore = ResidentBytes();
  vendrake::sites::SiteLink link(settings, "10.99.0.1", [](int32_t, std::string_view, std::string_view) {});
  t0 = Clock::now();
  link.Start();
  Pump([&] { return link.Remote().Machines().size() == static_cast<size_t>(kMachines); }, 30s);
  double linkJoin = std::chrono::duration<double>(Clock::now() - t0).count();
  if (link.Remote().Machines().size() != static_cast<size_t>(kMachines)) {
    std::fprintf(stderr, "the link holds %zu machines\n", link.Remote().Machines().size());
    return 1;
  }
  size_t heapGrowth = HeapBytes() - heapBefore;
  long rssGrowth = static_cast<long>(ResidentBytes()) - static_cast<long>(rssBefore);

  long linkMessages = 0;
  struct Counter : vendrake::CensusObserver {
    long changes = 0;
    void OnCensusChanged(std::span<const vendrake::CountChange> c) override { changes += static_cast<long>(c.size()); }
  } counter;
  link.Remote().AddObserver(&counter);
  // Other counts than the baseline's run, so that every message changes the census.
  pid_t churn = StartPublisher("--churn", broker.Port(), seconds, 500);
  double c0 = CpuSeconds();
  Pump([] { return false; }, std::chrono::seconds(seconds) + 500ms);
  double linkCpu = CpuSeconds() - c0;
  WaitPublisher(churn);
  linkMessages = counter.changes;

  std::printf("Simulated company: %d machines in %d sites, %d applications each, on mosquitto at 127.0.0.1\n\n",
              kMachines, kSites, kApplicationsPerMachine);
  std::printf("%-52s %12s %12s %8s\n", "What", "Link", "Baseline", "Ratio");
  std::printf("%-52s %10.1f ms %10.1f ms %8.2f\n", "join: time to hold all 2,000 machines", linkJoin * 1e3,
              bareJoin * 1e3, linkJoin / bareJoin);
  std::printf("%-52s %9.1f KiB %12s %8s\n", "remote census of 2,000 machines: heap", heapGrowth / 1024.0, "", "");
  std::printf("%-52s %9.1f KiB %12s %8s\n", "                                  resident growth",
              rssGrowth / 1024.0, "", "");
  std::printf("%-52s %9.2f %% %10.2f %% %8.2f\n", "CPU while 100 machines change a count every second",
              100.0 * linkCpu / (seconds + 0.5), 100.0 * bareCpu / (seconds + 0.5), bareCpu > 0 ? linkCpu / bareCpu : 0.0);
  std::printf("%-52s %12ld %12ld\n", "  changes applied / messages received in the run", linkMessages, bareMessages);
  return 0;
}
