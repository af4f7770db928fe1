/*
 * Holds the helpers shared by the drain benchmarks. RunOnSandboxLan builds a LAN with the sandbox
 * script, passes its name to run and takes it down again. Within run, SocketIn and AddressOf let
 * one host send to another, Fill sends AppInfDatagrams, and DrainUntil runs the Qt event loop
 * until a counter grows.
 */
#include "lan_drain.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "census/protocol.h"
#include "sandbox_host.h"

namespace vendrake::lan_bench {

using Clock = std::chrono::steady_clock;

int RunOnSandboxLan(int argc, char** argv, const char* program, const std::string& prefix, int hosts,
                    const std::function<int(const std::string& lan)>& run) {
  benchmark::Initialize(&argc, argv);
  if (geteuid() != 0) {
    std::fprintf(stderr, "%s: skipped: needs root for its sandbox LAN\n", program);
    return 0;
  }
  QCoreApplication app(argc, argv);
  // The pid in the name keeps the LANs of runs made at the same time apart.
  const std::string lan = prefix + std::to_string(getpid());
  const std::string script = VENDRAKE_SANDBOX_LAN;
  if (std::system((script + " up " + lan + " " + std::to_string(hosts)).c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot build the sandbox LAN\n", program);
    return 1;
  }
  int code = run(lan);
  benchmark::Shutdown();
  // A failed teardown makes the code 1 even when run succeeded.
  if (std::system((script + " down " + lan).c_str()) != 0) code = 1;
  return code;
}

const std::vector<std::string>& AppInfDatagrams() {
  static const std::vector<std::string> datagrams = [] {
    std::vector<std::string> d;
    // Example: i = 149 gives Application49 with count 50; i = 150 gives Application50 with count
    // 1.
    for (int i = 0; i < 1000; ++i)
      d.push_back(Crypt("APP_INF#Application" + std::to_string(i % 100) + "|0|" + std::to_string(1 + i % 50)));
    return d;
  }();
  return datagrams;
}

int SocketIn(const std::string& lan, int host, int type) {
  // The socket is created while inside exists, so it belongs to that host.
  lan::EnterHost inside(lan, host);
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0 || !lan::SocketInSandboxHost(fd)) std::abort();
  return fd;
}

sockaddr_in AddressOf(const std::string& lan, int host, uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, lan::HostAddress(lan, host).c_str(), &to.sin_addr);
  return to;
}

void Fill(int sender, const sockaddr_in& to, const std::vector<std::string>& datagrams, int count) {
  for (int i = 0; i < count; ++i) {
    // The index wraps: 2,500 sends over 1,000 datagrams send the first 500 three times and the
    // rest twice.
    const std::string& d = datagrams[static_cast<size_t>(i) % datagrams.size()];
    sendto(sender, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

double DrainUntil(const std::function<double()>& handled, double count) {
  // The target is measured from handled() at the call, so earlier counts do not matter.
  const double target = handled() + count;
  const auto start = Clock::now();
  const auto giveUp = start + std::chrono::seconds(10);
  while (handled() < target && Clock::now() < giveUp) QCoreApplication::processEvents();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return handled() >= target ? seconds : -1;
}

}  // namespace vendrake::lan_bench
