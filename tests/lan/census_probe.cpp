// The loss and scale harness's helper (scripts/census-harness.sh). It does the few things a shell
// script cannot do well:
//
//   census_probe timens SECONDS NANOSECONDS -- COMMAND [ARGS...]
//       Runs COMMAND in a new time namespace whose monotonic clock is ahead by the given offset.
//       Daemons on one machine share one monotonic clock, and Qt rounds coarse timers to the same
//       instants of it; real machines tick at unrelated instants. `unshare --monotonic` takes whole
//       seconds only, which keeps every daemon's phase within the second the same.
//   census_probe sample --out FILE --period MS --seconds MAX BUS...
//       Reads the census of every bus every MS milliseconds (one round) and writes one JSON line per
//       bus and round: {"t": realtime ns, "r": round, "h": bus index from 1, "ok": bool,
//       "cd": request countdown, "run": manager running, "apps": [[name, net, [[ip, count]...]]...]}.
//       Ends on SIGTERM or SIGINT or after MAX seconds.
//   census_probe listen --out FILE --seconds MAX
//       Receives the census datagrams of the LAN it runs in (UDP port 1500, never sends anything) and
//       writes one line per datagram: realtime ns, sender, tag, bytes, records. Run it in a host of
//       the sandbox LAN whose bridge port loses nothing, and it sees every datagram that was sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vendrake/bus.h"
#include "vendrake/census.h"
#include "vendrake/error.h"

namespace {

#ifndef CLONE_NEWTIME
constexpr int CLONE_NEWTIME = 0x00000080;
#endif

constexpr uint16_t kCensusPort = 1500;
constexpr int kExitUsage = 2;

std::atomic<bool> g_stop{false};

void OnStopSignal(int) { g_stop = true; }

void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

int64_t RealtimeNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

int Usage() {
  std::cerr << "usage: census_probe timens SECONDS NANOSECONDS -- COMMAND [ARGS...]\n"
               "       census_probe sample --out FILE --period MS --seconds MAX BUS...\n"
               "       census_probe listen --out FILE --seconds MAX\n";
  return kExitUsage;
}

// ---- timens ------------------------------------------------------------------------------------

int TimeNamespace(int argc, char** argv) {
  if (argc < 5 || std::string(argv[3]) != "--") return Usage();
  long long seconds = std::atoll(argv[1]);
  long long nanoseconds = std::atoll(argv[2]);
  if (seconds < 0 || nanoseconds < 0 || nanoseconds >= 1000000000) return Usage();
  if (unshare(CLONE_NEWTIME) != 0) {
    std::perror("census_probe: unshare(CLONE_NEWTIME)");
    return 1;
  }
  // The offsets can be written only while no process lives in the new namespace.
  {
    std::ofstream offsets("/proc/self/timens_offsets");
    offsets << "monotonic " << seconds << ' ' << nanoseconds << '\n';
    offsets.flush();
    if (!offsets) {
      std::cerr << "census_probe: cannot write /proc/self/timens_offsets\n";
      return 1;
    }
  }
  // Unsharing moves only the children; a single-threaded process may enter it itself.
  int ns = open("/proc/self/ns/time_for_children", O_RDONLY | O_CLOEXEC);
  if (ns < 0 || setns(ns, CLONE_NEWTIME) != 0) {
    std::perror("census_probe: entering the time namespace");
    return 1;
  }
  close(ns);
  execvp(argv[4], argv + 4);
  std::perror(argv[4]);
  return 127;
}

// ---- sample ------------------------------------------------------------------------------------

struct Options {
  std::string out;
  int periodMs = 500;
  double seconds = 60;
  std::vector<std::string> rest;
};

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--out") {
      const char* v = value();
      if (!v) return std::nullopt;
      options.out = v;
    } else if (arg == "--period") {
      const char* v = value();
      if (!v) return std::nullopt;
      options.periodMs = std::atoi(v);
    } else if (arg == "--seconds") {
      const char* v = value();
      if (!v) return std::nullopt;
      options.seconds = std::atof(v);
    } else {
      options.rest.push_back(arg);
    }
  }
  if (options.periodMs <= 0 || options.seconds <= 0) return std::nullopt;
  return options;
}

// One bus, reconnected when its connection broke.
struct Target {
  std::string address;
  std::optional<vendrake::Bus> bus;

  std::optional<vendrake::CensusSnapshot> Read() {
    try {
      if (!bus) bus = vendrake::Bus::AtAddress(address);
      return vendrake::Snapshot(*bus);
    } catch (const vendrake::Error& e) {
      // The service is gone (killed, or not yet there); the bus may be gone with it.
      if (!e.FromService()) bus.reset();
      return std::nullopt;
    }
  }
};

nlohmann::json SampleLine(int64_t t, long round, size_t index, const std::optional<vendrake::CensusSnapshot>& s) {
  nlohmann::json line = {{"t", t}, {"r", round}, {"h", index + 1}, {"ok", s.has_value()}};
  if (!s) return line;
  line["cd"] = s->RequestCountdown;
  line["run"] = s->Running;
  nlohmann::json apps = nlohmann::json::array();
  for (const auto& app : s->Applications) {
    nlohmann::json machines = nlohmann::json::array();
    for (const auto& m : app.Machines) machines.push_back({m.IPAddress, m.AppCount});
    apps.push_back({app.Name, app.NetCount, machines});
  }
  line["apps"] = std::move(apps);
  return line;
}

int Sample(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options || options->out.empty() || options->rest.empty()) return Usage();
  std::vector<Target> targets;
  for (const auto& address : options->rest) targets.push_back({address, std::nullopt});
  std::FILE* out = std::fopen(options->out.c_str(), "w");
  if (!out) {
    std::perror(options->out.c_str());
    return 1;
  }
  CatchStopSignals();
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::milliseconds(options->periodMs);
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options->seconds));
  auto next = Clock::now();
  for (long round = 0; !g_stop && Clock::now() < end; ++round) {
    for (size_t i = 0; i < targets.size() && !g_stop; ++i) {
      auto snapshot = targets[i].Read();
      std::string line = SampleLine(RealtimeNs(), round, i, snapshot).dump();
      std::fputs(line.c_str(), out);
      std::fputc('\n', out);
    }
    std::fflush(out);
    next += period;
    // A round that overran its period starts the next one at once, not a burst of catch-ups.
    auto now = Clock::now();
    if (next < now) next = now;
    while (!g_stop && Clock::now() < next) std::this_thread::sleep_for(std::min<Clock::duration>(next - Clock::now(), std::chrono::milliseconds(50)));
  }
  std::fclose(out);
  return 0;
}

// ---- listen ------------------------------------------------------------------------------------

int Listen(int argc, char** argv) {
  auto options = ParseOptions(argc, argv);
  if (!options || options->out.empty() || !options->rest.empty()) return Usage();
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("census_probe: socket");
    return 1;
  }
  // Every answer of a burst must fit while this process writes its lines.
  int buffer = 16 * 1024 * 1024;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kCensusPort);
  if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    std::perror("census_probe: bind port 1500");
    return 1;
  }
  std::FILE* out = std::fopen(options->out.c_str(), "w");
  if (!out) {
    std::perror(options->out.c_str());
    return 1;
  }
  CatchStopSignals();
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(options->seconds));
  char data[65536];
  while (!g_stop && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      std::fflush(out);
      continue;
    }
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t got = recvfrom(fd, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &length);
    if (got < 0) continue;
    int64_t t = RealtimeNs();
    // Descrambled: byte i (from 1) exclusive-or i, as far as the scrambling reaches.
    std::string text(data, static_cast<size_t>(got));
    bool scrambled = text != "DUMMY";
    if (scrambled)
      for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(text[i] ^ static_cast<char>((i + 1) & 0xff));
    size_t hash = text.find('#');
    std::string tag = hash == std::string::npos ? "-" : text.substr(0, hash);
    for (char& c : tag)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    int records = 0;
    if (hash != std::string::npos && hash + 1 < text.size())
      for (size_t i = hash; i < text.size(); ++i) records += text[i] == '#';
    char sender[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, sender, sizeof sender);
    std::fprintf(out, "%lld %s %s %zd %d\n", static_cast<long long>(t), sender, tag.c_str(), got, records);
  }
  std::fclose(out);
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string command = argv[1];
  if (command == "timens") return TimeNamespace(argc - 1, argv + 1);
  if (command == "sample") return Sample(argc - 1, argv + 1);
  if (command == "listen") return Listen(argc - 1, argv + 1);
  return Usage();
}
