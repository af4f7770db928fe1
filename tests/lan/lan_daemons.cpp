/*
 * Helpers for sandbox LAN tests that look at running daemons from outside. LanHosts reads each
 * host's bus, address, process id, registry and log from VENDRAKE_LAN_* environment variables. The
 * census helpers take a fresh bus snapshot on every call, and tests pair them with Eventually to
 * poll until counts settle. The /proc readers, the HTTP wrappers over test_http and
 * SetRegistryTail each work alone, with no shared state.
 */
#include "lan_daemons.h"

#include "blocking_http.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace vendrake::lan_test {

namespace {

// An unset variable reads the same as an empty one.
std::string Env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? value : "";
}

// The lines lan-hosts.sh and daemons_lan_test.sh write; what follows them is the test's.
constexpr const char* kTailMark = "; --- the test's own settings";

}  // namespace

std::vector<Host> LanHosts() {
  std::vector<Host> hosts;
  // atoi yields 0 for an unset or non-numeric count, so the list is empty.
  int count = std::atoi(Env("VENDRAKE_LAN_HOSTS").c_str());
  for (int i = 1; i <= count; ++i) {
    std::string n = std::to_string(i);
    Host h{Env("VENDRAKE_LAN_BUS" + n), Env("VENDRAKE_LAN_ADDR" + n), std::atoi(Env("VENDRAKE_LAN_PID" + n).c_str()),
           Env("VENDRAKE_LAN_REG" + n), Env("VENDRAKE_LAN_LOG" + n)};
    // One host without a bus address empties the whole list rather than leaving it partial.
    if (h.bus.empty()) return {};
    hosts.push_back(std::move(h));
  }
  return hosts;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The predicate is checked before the deadline, so it runs at least once even with a zero
    // limit.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int32_t NetCountAt(const Host& host, const std::string& application) {
  for (const ApplicationCount& a : Snapshot(Bus::AtAddress(host.bus)).Applications) {
    if (a.Name == application) return a.NetCount;
  }
  return 0;
}

// Returns 0 both when the application is absent and when the machine is absent under it.
int32_t CountAt(const Host& host, const std::string& application, const std::string& machine) {
  for (const ApplicationCount& a : Snapshot(Bus::AtAddress(host.bus)).Applications) {
    if (a.Name != application) continue;
    for (const MachineCount& m : a.Machines) {
      if (m.IPAddress == machine) return m.AppCount;
    }
  }
  return 0;
}

long ResidentKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmRSS:"; atol passes over the spaces and stops at " kB", so
    // "VmRSS:    5120 kB" gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

int SocketCount(int pid) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return -1;
  int sockets = 0;
  while (dirent* entry = ::readdir(d)) {
    char target[PATH_MAX];
    // readlink does not terminate the target, so only n bytes are used; "." and ".." fail here and
    // are not counted.
    ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0) ++sockets;
  }
  ::closedir(d);
  return sockets;
}

int ConnectTcp(const std::string& address, uint16_t port, std::chrono::milliseconds timeout) {
  return test_http::ConnectTcp(address, port, timeout);
}

HttpAnswer HttpExchange(const std::string& address, uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout) {
  std::optional<test_http::HttpReply> reply = test_http::Exchange(address, port, request, timeout);
  // With no reply the answer keeps status 0 and an empty body.
  if (!reply) return {};
  return {reply->status, reply->body};
}

HttpAnswer HttpGet(const std::string& address, uint16_t port, const std::string& target) {
  return HttpExchange(address, port,
                      "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n");
}

std::string UrlEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // The high four bits pick the first hex digit: a space (0x20) becomes %20 and '/' becomes
      // %2F.
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void SetRegistryTail(const Host& host, const std::string& extra) {
  std::ifstream in(host.registry);
  std::ostringstream kept;
  std::string line;
  while (std::getline(in, line) && line != kTailMark) kept << line << '\n';
  in.close();
  // The daemon may read the file at any moment: it sees the old one or the new one, never half.
  std::string next = host.registry + ".next";
  // extra is written as given, with no newline added after it.
  std::ofstream(next, std::ios::trunc) << kept.str() << kTailMark << '\n' << extra;
  std::rename(next.c_str(), host.registry.c_str());
}

}  // namespace vendrake::lan_test
