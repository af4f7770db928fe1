// What the tests of the census across sites stand on: two sites, each a sandbox LAN of its own (so
// two broadcast domains that no census datagram crosses), and real mosquitto brokers in sandbox
// hosts that the daemons of both sites reach.
//
//   LAN A (10.77.A.0/24): hosts 1 and 2 run daemons of site A; host 3 is the broker host.
//   LAN B (10.77.B.0/24): hosts 1 and 2 run daemons of site B; host 3 holds site B's own broker
//                         when the sites are bridged.
//   Host 3 of A has a second interface on LAN B (host number 9 there), so that one broker in it
//   serves both sites, each on its own LAN's address, and a bridge from B's broker reaches it.
// Nothing is routed: the broker host does not forward, and a limited broadcast never crosses.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "daemon_env.h"

namespace vendrake::host_test {

inline constexpr int kMqttPort = 1883;

class TwoSites {
 public:
  // Subnets of the two LANs; any two will do, since the namespaces hold them apart from every other
  // test's LANs.
  static constexpr int kSubnetA = 121;
  static constexpr int kSubnetB = 122;
  static constexpr int kBrokerHost = 3;
  static constexpr int kBrokerNumberOnB = 9;

  TwoSites();

  SandboxLan& Lan(char site) { return site == 'A' ? a_ : b_; }
  // The broker host's address on the site's LAN: where that site's daemons find the shared broker.
  const std::string& BrokerAddress(char site) const { return site == 'A' ? brokerOnA_ : brokerOnB_; }
  // Host 3 of B, site B's own broker in the bridged setup.
  const std::string& SecondBrokerAddress() const { return secondBroker_; }
  // Takes the broker host's interface on LAN B down (cut) or up again: with two brokers, the
  // bridge between them; with one, site B's way to it.
  void CutBrokerHostFromB(bool cut);

  // Registry lines of a daemon of site that uses the broker at address.
  static std::vector<std::string> SiteLines(char site, const std::string& brokerAddress, int keepaliveSeconds = 5);

 private:
  SandboxLan a_{3, kSubnetA};
  SandboxLan b_{3, kSubnetB};
  std::string brokerOnA_;
  std::string brokerOnB_;
  std::string secondBroker_;
};

// A mosquitto broker in a sandbox host, started with a configuration of the test's making (its
// listeners on sandbox addresses), bounded by the test: stopped by the destructor, and killed by
// the system if the test process dies first.
class SandboxBroker {
 public:
  SandboxBroker(const SandboxLan& lan, int host, std::string config, std::string address, int port = kMqttPort);
  ~SandboxBroker();
  SandboxBroker(const SandboxBroker&) = delete;
  SandboxBroker& operator=(const SandboxBroker&) = delete;

  // Starts the broker and waits (at most 10 s) until it accepts connections at address:port.
  bool Start();
  // SIGTERM and wait: an orderly end, which sends the last wills of its clients. SIGKILL after 5 s.
  void Stop();
  void Kill();    // SIGKILL: nothing more is sent
  void Pause();   // SIGSTOP: the broker hangs
  void Resume();  // SIGCONT
  bool Running() const { return pid_ > 0; }
  // The broker's own log.
  std::string Log() const;
  // A configuration line block: a listener on address:port without passwords, nothing kept between
  // runs.
  static std::string OpenListener(const std::string& address, int port = kMqttPort);

 private:
  bool Accepts() const;

  const SandboxLan& lan_;
  int host_;
  std::string config_;
  std::string address_;
  int port_;
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace vendrake::host_test
