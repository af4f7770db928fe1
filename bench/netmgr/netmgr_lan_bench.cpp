// The network manager draining census datagrams on the sandbox LAN, against a bare recvfrom loop on
// the same link in the same run: the receive buffer is filled with APP_INF datagrams from a second
// host first (a flood is limited by the sender on this machine), then the reader drains it. Also a
// paced flood of 200,000 datagrams a second for 5 seconds, counting what is lost.
//
// Needs root: it builds a two-host sandbox LAN of its own and removes it at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "census/census_events.h"
#include "census/running_apps.h"
#include "history/history_recorder.h"
#include "join_now.h"
#include "lan_drain.h"
#include "limits/overdraft_tracker.h"
#include "netmgr/network_manager.h"
#include "sandbox_host.h"
#include "seal/lan_seal.h"
#include "support/registry.h"
#include "support/trace.h"

namespace vendrake {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kCensusPort = 1500;
constexpr uint16_t kBarePort = 1501;
// Datagrams queued before each drain: well inside the receive buffer the manager asks for.
constexpr int kFill = 8000;
// The same buffer for the bare reader as the manager's socket gets.
constexpr int kReceiveBuffer = 8 * 1024 * 1024;
// The paced flood.
constexpr int kFloodRate = 200000;
constexpr int kFloodSeconds = 5;

std::string g_lan;

int SocketIn(int host) { return lan_bench::SocketIn(g_lan, host); }

// Sends count census datagrams from host 2 to host 1's port.
void Fill(int sender, uint16_t port, int count) {
  lan_bench::Fill(sender, lan_bench::AddressOf(g_lan, 1, port), lan_bench::AppInfDatagrams(), count);
}

// UDP receive-buffer overflows counted in host 1's namespace.
long RcvbufErrors() {
  lan::EnterHost inside(g_lan, 1);
  std::ifstream snmp("/proc/thread-self/net/snmp");
  std::string header, values;
  while (std::getline(snmp, header) && std::getline(snmp, values)) {
    if (header.rfind("Udp:", 0) != 0) continue;
    std::istringstream names(header), numbers(values);
    std::string name, number;
    while (names >> name && numbers >> number) {
      if (name == "RcvbufErrors") return std::stol(number);
    }
  }
  return -1;
}

// Whoever follows the manager's census: nobody (the service keeping no history), the history's
// recorder, or the caps' overdraft tracker. Switched between drains of one run.
struct Followers : CensusObserver {
  void OnCensusChanged(std::span<const CountChange> changes) override {
    if (recorder != nullptr) recorder->OnCensusChanged(changes);
    if (tracker != nullptr) tracker->OnCensusChanged(changes);
  }
  history::HistoryRecorder* recorder = nullptr;
  OverdraftTracker* tracker = nullptr;
};

// One manager on host 1, alive for the whole run.
struct Receiver {
  Receiver() {
    std::filesystem::create_directories(dir);
    SetRegistryFile(dir + "/none.reg");  // no settings: the local address is where broadcasts leave
    lan::EnterHost inside(g_lan, 1);
    JoinNow(manager);
  }
  ~Receiver() { manager.Terminate(); }
  // Starts the manager again with the registry file given (none: no settings).
  void Restart(const std::string& registry) {
    manager.Terminate();
    SetRegistryFile(registry.empty() ? dir + "/none.reg" : registry);
    lan::EnterHost inside(g_lan, 1);
    JoinNow(manager);
    QCoreApplication::processEvents();
  }
  double Handled() const { return static_cast<double>(manager.Counters().changesReceived); }
  void SetTraceLevel(int level) {
    TraceResetForTesting();
    std::filesystem::remove(dir + "/Vendrake_LOG.txt");
    TraceOpen("3.61.02", level, dir + "/Vendrake_LOG.txt", "Vendrake");
  }

  std::string dir =
      std::filesystem::temp_directory_path().string() + "/vendrake-lan-bench-" + std::to_string(getpid());
  RunningApps census;
  Followers followers;
  NetworkManager manager{[this]() -> RunningApps& { return census; }, nullptr, CreateUdpSocket, nullptr,
                         &followers};
};

Receiver* g_receiver = nullptr;

// Drains count datagrams with a bare non-blocking recvfrom loop; returns seconds.
double BareDrain(int fd, int count) {
  char buffer[65536];
  sockaddr_in from{};
  int got = 0;
  auto start = Clock::now();
  auto giveUp = start + std::chrono::seconds(10);
  while (got < count && Clock::now() < giveUp) {
    socklen_t length = sizeof from;
    if (recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length) >= 0)
      ++got;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return got == count ? seconds : -1;
}

// Lets the manager drain until it has handled count more APP_INF; returns seconds.
double ManagerDrain(int count) {
  return lan_bench::DrainUntil([] { return g_receiver->Handled(); }, count);
}

void BM_DrainQueuedAppInf(benchmark::State& state) {
  g_receiver->SetTraceLevel(static_cast<int>(state.range(0)));
  int sender = SocketIn(2);
  int bare = SocketIn(1);
  setsockopt(bare, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kBarePort);
  bind(bare, reinterpret_cast<sockaddr*>(&any), sizeof any);
  QCoreApplication::processEvents();  // whatever the start left waiting

  double bareSeconds = 0, managerSeconds = 0;
  long overflowsBefore = RcvbufErrors();
  for (auto _ : state) {
    Fill(sender, kBarePort, kFill);
    double b = BareDrain(bare, kFill);
    Fill(sender, kCensusPort, kFill);
    double m = ManagerDrain(kFill);
    if (b < 0 || m < 0) {
      state.SkipWithError("datagrams lost while filling the buffer");
      break;
    }
    bareSeconds += b;
    managerSeconds += m;
    state.SetIterationTime(m);
  }
  close(bare);
  close(sender);
  double datagrams = static_cast<double>(state.iterations()) * kFill;
  state.SetItemsProcessed(static_cast<int64_t>(datagrams));
  state.counters["manager_per_s"] = datagrams / managerSeconds;
  state.counters["bare_per_s"] = datagrams / bareSeconds;
  state.counters["ratio"] = bareSeconds / managerSeconds;  // manager rate / bare rate
  state.counters["overflows"] = static_cast<double>(RcvbufErrors() - overflowsBefore);
  g_receiver->SetTraceLevel(0);
}
BENCHMARK(BM_DrainQueuedAppInf)
    ->Arg(0)
    ->Arg(4)
    ->ArgName("level")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The drain of the same queued APP_INF with the LAN sealed by a keyring and plain, in turn within
// each iteration: the manager starts again between the two (outside the time measured), once
// without settings and once with LAN_KEYRING. The sealed datagrams are sealed by host 2 with the
// same key just before they are sent, so that every one is fresh and opens.
void BM_DrainSealedAndPlain(benchmark::State& state) {
  g_receiver->SetTraceLevel(0);
  const std::string keyring = g_receiver->dir + "/lan.keys";
  {
    std::ofstream(keyring, std::ios::trunc) << std::string(64, 'a') << "\n";
    chmod(keyring.c_str(), 0600);
    std::ofstream reg(g_receiver->dir + "/sealed.reg", std::ios::trunc);
    reg << "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n"
        << "\"LAN_KEYRING\"=\"" << keyring << "\"\r\n";
  }
  LanSeal sealer;
  sealer.Start({keyring, false, 30});
  const std::string from = lan::HostAddress(g_lan, 2);
  int sender = SocketIn(2);
  std::vector<std::string> sealed(kFill);
  double plainSeconds = 0, sealedSeconds = 0;
  for (auto _ : state) {
    g_receiver->Restart("");
    Fill(sender, kCensusPort, kFill);
    double plain = ManagerDrain(kFill);
    g_receiver->Restart(g_receiver->dir + "/sealed.reg");
    if (!g_receiver->manager.Seal().On()) {
      state.SkipWithError("the keyring was not taken");
      break;
    }
    const auto& datagrams = lan_bench::AppInfDatagrams();
    for (int i = 0; i < kFill; ++i)
      sealed[static_cast<size_t>(i)] =
          sealer.Seal(datagrams[static_cast<size_t>(i) % datagrams.size()], from, WallMicros());
    lan_bench::Fill(sender, lan_bench::AddressOf(g_lan, 1, kCensusPort), sealed, kFill);
    double seal = ManagerDrain(kFill);
    if (plain < 0 || seal < 0) {
      state.SkipWithError("datagrams lost while filling the buffer");
      break;
    }
    plainSeconds += plain;
    sealedSeconds += seal;
    state.SetIterationTime(seal);
  }
  close(sender);
  g_receiver->Restart("");
  double datagrams = static_cast<double>(state.iterations()) * kFill;
  state.SetItemsProcessed(static_cast<int64_t>(datagrams));
  state.counters["sealed_per_s"] = datagrams / sealedSeconds;
  state.counters["plain_per_s"] = datagrams / plainSeconds;
  state.counters["ratio"] = plainSeconds / sealedSeconds;  // sealed rate / plain rate
  const MessageTally& t = g_receiver->manager.Tally();
  state.counters["seal_drops"] =
      static_cast<double>(t.unsealed + t.unknownKey + t.unopened + t.wrongSender + t.replayed + t.stale);
}
BENCHMARK(BM_DrainSealedAndPlain)->Iterations(15)->UseManualTime()->Unit(benchmark::kMillisecond);

// The APP_INF datagrams of a peer whose 100 applications change their counts with every datagram.
// Flapping: each pass over the applications sets them all one higher, from 1 to 10 and back to 1
// (a fall the history holds back while it fills again). Rising: every datagram a new highest count,
// so every change is written, twice (the machine's count and the network's).
std::vector<std::string> ChangingDatagrams(int count, bool rising) {
  static long pass = 0;
  std::vector<std::string> d;
  d.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (i % 100 == 0) ++pass;
    long value = rising ? pass : 1 + pass % 10;
    d.push_back(NetworkManager::Crypt("APP_INF#Application" + std::to_string(i % 100) + "|0|" +
                                      std::to_string(value)));
  }
  return d;
}

void Send(int sender, uint16_t port, const std::vector<std::string>& datagrams) {
  lan_bench::Fill(sender, lan_bench::AddressOf(g_lan, 1, port), datagrams,
                  static_cast<int>(datagrams.size()));
}

// Drains changing counts with a follower of the census off and on in turn, each drain of the
// iteration's own fill; follow(true) puts the follower on, follow(false) takes it off. Fills in
// the rates and their ratio (the rate with the follower / the rate without).
void DrainOffAndOn(benchmark::State& state, bool rising, const std::function<void(bool)>& follow) {
  int sender = SocketIn(2);
  QCoreApplication::processEvents();
  auto drain = [&](bool on) {
    follow(on);
    double seconds = ManagerDrain(kFill);
    follow(false);
    return seconds;
  };
  double offSeconds = 0, onSeconds = 0;
  for (auto _ : state) {
    Send(sender, kCensusPort, ChangingDatagrams(kFill, rising));
    double off = drain(false);
    Send(sender, kCensusPort, ChangingDatagrams(kFill, rising));
    double on = drain(true);
    if (off < 0 || on < 0) {
      state.SkipWithError("datagrams lost while filling the buffer");
      break;
    }
    offSeconds += off;
    onSeconds += on;
    state.SetIterationTime(on);
  }
  close(sender);
  double datagrams = static_cast<double>(state.iterations()) * kFill;
  state.SetItemsProcessed(static_cast<int64_t>(datagrams));
  state.counters["on_per_s"] = datagrams / onSeconds;
  state.counters["off_per_s"] = datagrams / offSeconds;
  state.counters["ratio"] = offSeconds / onSeconds;
}

// Drains datagrams that change counts, with history off and on in turn within one run: the
// history's recorder follows the census, and a timer of a second hands it the time as the
// daemon's does; a batch that falls due while the history is on is written inside that drain's
// time.
void BM_DrainChangingCountsHistoryOnAndOff(benchmark::State& state) {
  const bool rising = state.range(0) != 0;
  g_receiver->SetTraceLevel(0);
  std::string file = g_receiver->dir + "/history.db";
  std::filesystem::remove(file);
  history::RecorderOptions options;
  options.file = file;
  options.historyDays = [] { return 400; };
  options.notify = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  history::HistoryRecorder recorder(options);
  recorder.OnServiceStarted();

  // The daemon's once-a-second timer; it hands the recorder the time only while it follows.
  QTimer tick;
  tick.setInterval(static_cast<int>(history::HistoryRecorder::kBatchMs));
  QObject::connect(&tick, &QTimer::timeout, [&] {
    if (g_receiver->followers.recorder != nullptr) recorder.Tick(recorder.Now());
  });
  tick.start();

  DrainOffAndOn(state, rising, [&](bool on) { g_receiver->followers.recorder = on ? &recorder : nullptr; });
  recorder.OnServiceStopped();
  state.counters["rows"] = static_cast<double>(
      recorder.Store() ? recorder.Store()->database().QueryInt("SELECT COUNT(*) FROM machine_counts") : -1);
}
BENCHMARK(BM_DrainChangingCountsHistoryOnAndOff)
    ->Arg(0)
    ->Arg(1)
    ->ArgName("rising")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Drains datagrams that change counts (flapping, as above), with the caps' overdraft tracker
// following the census and without it, in turn within one run. Every one of the 100 applications
// has a cap of 20, above the counts, so that no overdraft opens: the tracker's everyday cost, which
// the daemon pays with every census change whether or not the file caps anything.
void BM_DrainChangingCountsCapsOnAndOff(benchmark::State& state) {
  g_receiver->SetTraceLevel(0);
  std::vector<RegNamedValue> caps;
  for (int a = 0; a < 100; ++a)
    caps.push_back(
        RegNamedValue{"Application" + std::to_string(a), REG_DWORD, kRegSuccess, RegVariant(int32_t{20})});
  // The caps as the file would give them, read again at most once a second as the daemon does.
  OverdraftTracker tracker(
      [&caps] { return LimitSettings::FromValues(kRegSuccess, caps, RegVariant(std::string("warn"))); });
  DrainOffAndOn(state, false, [&](bool on) { g_receiver->followers.tracker = on ? &tracker : nullptr; });
  uint64_t overdrafts = 0;
  for (const LimitFigures& f : tracker.Figures()) overdrafts += f.overdrafts;
  state.counters["overdrafts"] = static_cast<double>(overdrafts);  // 0: the counts stayed below the caps
}
BENCHMARK(BM_DrainChangingCountsCapsOnAndOff)->UseManualTime()->Unit(benchmark::kMillisecond);

// The socket alone, handing every datagram and its sender over as it does to the manager:
// what of the manager's time is the socket layer's.
void BM_DrainQueuedSocketOnly(benchmark::State& state) {
  constexpr uint16_t kPort = 1502;
  int sender = SocketIn(2);
  std::unique_ptr<DatagramSocket> socket;
  {
    lan::EnterHost inside(g_lan, 1);
    socket = CreateUdpSocket();
    socket->Bind(kPort, "");
  }
  long handled = 0;
  size_t bytes = 0;
  socket->onDatagram = [&](std::string_view datagram, std::string_view from) {
    bytes += datagram.size() + from.size();
    ++handled;
  };
  for (auto _ : state) {
    Fill(sender, kPort, kFill);
    double seconds = lan_bench::DrainUntil([&] { return static_cast<double>(handled); }, kFill);
    if (seconds < 0) {
      state.SkipWithError("datagrams lost while filling the buffer");
      break;
    }
    state.SetIterationTime(seconds);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * kFill);
  close(sender);
}
BENCHMARK(BM_DrainQueuedSocketOnly)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PacedFlood(benchmark::State& state) {
  g_receiver->SetTraceLevel(0);
  int sender = SocketIn(2);
  QCoreApplication::processEvents();
  for (auto _ : state) {
    long overflowsBefore = RcvbufErrors();
    double handledBefore = g_receiver->Handled();
    const long total = static_cast<long>(kFloodRate) * kFloodSeconds;
    std::atomic<bool> done{false};
    double sendSeconds = 0;
    std::thread flood([&] {
      sockaddr_in to = lan_bench::AddressOf(g_lan, 1, kCensusPort);
      const auto& datagrams = lan_bench::AppInfDatagrams();
      // Sent in batches with one system call each, so that the sender on this machine keeps pace.
      constexpr int kBatch = 64;
      iovec iovecs[kBatch];
      mmsghdr messages[kBatch];
      auto start = Clock::now();
      for (long sent = 0; sent < total;) {
        // Paced by the clock: every datagram due by now goes out.
        long due = std::min(
            total,
            static_cast<long>(std::chrono::duration<double>(Clock::now() - start).count() * kFloodRate));
        while (sent < due) {
          int n = static_cast<int>(std::min<long>(kBatch, due - sent));
          for (int i = 0; i < n; ++i) {
            const std::string& d = datagrams[static_cast<size_t>(sent + i) % datagrams.size()];
            iovecs[i] = {const_cast<char*>(d.data()), d.size()};
            messages[i] = {};
            messages[i].msg_hdr.msg_name = &to;
            messages[i].msg_hdr.msg_namelen = sizeof to;
            messages[i].msg_hdr.msg_iov = &iovecs[i];
            messages[i].msg_hdr.msg_iovlen = 1;
          }
          int done = sendmmsg(sender, messages, static_cast<unsigned>(n), 0);
          if (done <= 0) break;
          sent += done;
        }
      }
      sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
      done = true;
    });
    auto start = Clock::now();
    while (!done || g_receiver->Handled() - handledBefore < total) {
      QCoreApplication::processEvents();
      if (done && Clock::now() - start > std::chrono::seconds(kFloodSeconds + 10)) break;
    }
    flood.join();
    double handled = g_receiver->Handled() - handledBefore;
    state.counters["sent"] = static_cast<double>(total);
    state.counters["send_per_s"] = static_cast<double>(total) / sendSeconds;
    state.counters["handled"] = handled;
    state.counters["dropped"] = static_cast<double>(total) - handled;
    state.counters["overflows"] = static_cast<double>(RcvbufErrors() - overflowsBefore);
  }
  close(sender);
}
BENCHMARK(BM_PacedFlood)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace vendrake

int main(int argc, char** argv) {
  using namespace vendrake;
  return lan_bench::RunOnSandboxLan(argc, argv, "netmgr_lan_bench", "vbench", 2, [](const std::string& lan) {
    g_lan = lan;
    Receiver receiver;
    g_receiver = &receiver;
    std::fprintf(stderr, "manager on %s\n", receiver.manager.LocalIP().c_str());
    benchmark::RunSpecifiedBenchmarks();
    g_receiver = nullptr;
    std::filesystem::remove_all(receiver.dir);
    return 0;
  });
}
