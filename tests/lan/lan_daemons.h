// What a test program run by daemons_lan_test.sh knows of the sandbox LAN's hosts, and small
// blocking helpers to look at a daemon from outside: its census through its bus, its process
// through /proc, its HTTP endpoint through a socket with timeouts.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vendrake/client.h"

namespace vendrake::lan_test {

struct Host {
  std::string bus;       // the bus address of the host's daemon
  std::string address;   // its sandbox LAN address
  int pid = 0;           // the daemon's process id
  std::string registry;  // its registry file
  std::string log;       // its trace log
};

// The hosts of the LAN, 1-based (hosts[0] is host 1); empty when not run on a LAN.
std::vector<Host> LanHosts();

// Waits until pred holds, asking again every 50 ms; false when it has not within limit.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20));

// The network count of an application in a host's census (0 when it is not there).
int32_t NetCountAt(const Host& host, const std::string& application);
// The count of an application on one machine in a host's census.
int32_t CountAt(const Host& host, const std::string& application, const std::string& machine);

// Resident memory of a process in KiB, and the number of its sockets.
long ResidentKiB(int pid);
int SocketCount(int pid);

struct HttpAnswer {
  int status = 0;  // 0 when no answer came
  std::string body;
};
// Sends request to address:port on a new connection and reads the whole answer.
HttpAnswer HttpExchange(const std::string& address, uint16_t port, const std::string& request,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
HttpAnswer HttpGet(const std::string& address, uint16_t port, const std::string& target);
// A connected socket with receive and send timeouts, or -1.
int ConnectTcp(const std::string& address, uint16_t port, std::chrono::milliseconds timeout);

// The text with every byte but letters, digits and -._~ written as %XX.
std::string UrlEncode(const std::string& text);

// Rewrites the registry file: its lines up to the first line that is not the service's own (the
// ones lan-hosts.sh wrote, METRICS_LISTEN among them), then extra.
void SetRegistryTail(const Host& host, const std::string& extra);

}  // namespace vendrake::lan_test
