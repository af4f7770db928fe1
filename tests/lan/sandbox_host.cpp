#include "sandbox_host.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <stdexcept>

namespace vendrake::lan {
namespace {

constexpr const char* kNetnsDir = "/run/netns";

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the namespace file ns (already stat'ed) is one of the sandbox hosts.
bool IsSandboxHost(const struct stat& ns) {
  static const std::regex hostName(".+-h[0-9]+");
  DIR* dir = opendir(kNetnsDir);
  if (dir == nullptr) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    if (!std::regex_match(entry->d_name, hostName)) continue;
    struct stat candidate {};
    std::string path = std::string(kNetnsDir) + "/" + entry->d_name;
    if (stat(path.c_str(), &candidate) == 0 && SameFile(candidate, ns)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

}  // namespace

std::string HostNamespace(const std::string& lan, int host) { return lan + "-h" + std::to_string(host); }

EnterHost::EnterHost(const std::string& lan, int host) {
  std::string path = std::string(kNetnsDir) + "/" + HostNamespace(lan, host);
  origin_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (origin_ < 0 || target < 0) {
    if (origin_ >= 0) close(origin_);
    if (target >= 0) close(target);
    throw std::runtime_error("cannot open network namespace " + path);
  }
  int entered = setns(target, CLONE_NEWNET);
  struct stat want {
  }, now{};
  bool there = entered == 0 && fstat(target, &want) == 0 && stat("/proc/thread-self/ns/net", &now) == 0 &&
               SameFile(want, now);
  close(target);
  if (!there) {
    setns(origin_, CLONE_NEWNET);
    close(origin_);
    throw std::runtime_error("cannot enter network namespace " + path);
  }
}

EnterHost::~EnterHost() {
  // Staying in a sandbox host would be harmless; failing to return is still worth a loud stop.
  if (setns(origin_, CLONE_NEWNET) != 0) std::abort();
  close(origin_);
}

std::string HostAddress(const std::string& lan, int host, const std::string& dev) {
  EnterHost inside(lan, host);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string address;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || dev != it->ifa_name) continue;
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(it->ifa_addr)->sin_addr, text, sizeof text);
    address = text;
    break;
  }
  freeifaddrs(list);
  return address;
}

bool InSandboxHost() {
  struct stat now {};
  return stat("/proc/thread-self/ns/net", &now) == 0 && IsSandboxHost(now);
}

bool SocketInSandboxHost(int fd) {
  int ns = ioctl(fd, SIOCGSKNS);
  if (ns < 0) return false;
  struct stat st {};
  bool inside = fstat(ns, &st) == 0 && IsSandboxHost(st);
  close(ns);
  return inside;
}

std::string SandboxUnavailable(const char* lanVariable) {
  if (geteuid() != 0) return "needs root to enter network namespaces";
  if (access(kNetnsDir, R_OK) != 0) return "no network namespaces (ip netns) on this machine";
  const char* lan = std::getenv(lanVariable);
  if (lan == nullptr || *lan == '\0') return std::string(lanVariable) + " names no sandbox LAN";
  std::string host = std::string(kNetnsDir) + "/" + HostNamespace(lan, 1);
  if (access(host.c_str(), R_OK) != 0) return "sandbox LAN " + std::string(lan) + " is not up";
  return "";
}

}  // namespace vendrake::lan
