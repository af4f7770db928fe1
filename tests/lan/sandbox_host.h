// Entering the hosts of a sandbox LAN (scripts/sandbox-lan.sh) from a test process. A socket stays
// in the network namespace it was created in, so one process can hold sockets on several hosts.
// Everything that sends off-host checks first that it is inside a sandbox host.
#pragma once

#include <cstdlib>
#include <string>

namespace vendrake::lan {

// The name of the LAN a test runs on, from the environment variable the CTest fixture sets.
inline std::string Lan(const char* variable = "VENDRAKE_LAN") {
  const char* name = std::getenv(variable);
  return name != nullptr ? name : "";
}

// The namespace name of host I of LAN: "LAN-hI".
std::string HostNamespace(const std::string& lan, int host);

// While it lives, the calling thread is in host I of LAN; the destructor returns it to where it
// was. Throws std::runtime_error when the host does not exist or cannot be entered.
class EnterHost {
 public:
  EnterHost(const std::string& lan, int host);
  ~EnterHost();
  EnterHost(const EnterHost&) = delete;
  EnterHost& operator=(const EnterHost&) = delete;

 private:
  int origin_ = -1;
};

// The IPv4 address of interface dev of host I of LAN ("" when it has none).
std::string HostAddress(const std::string& lan, int host, const std::string& dev = "eth0");

// True when the calling thread is in the namespace of a sandbox host ("...-hN" under /run/netns).
bool InSandboxHost();
// True when socket fd belongs to a sandbox host's namespace.
bool SocketInSandboxHost(int fd);

// Why sandbox LAN tests cannot run here ("" when they can): not root, no `ip netns`, or the LAN
// named by the environment variable is not up.
std::string SandboxUnavailable(const char* lanVariable);

// The sandbox LAN tests' exit code for "skipped" (CTest's SKIP_RETURN_CODE).
inline constexpr int kSkipExitCode = 77;

}  // namespace vendrake::lan
