// The coordinator that keeps strict caps: an etcd cluster named by CAP_COORDINATOR (key
// Software\Orvane\Licenses), with its TLS files, the lease time of this service's seats and what a
// start does when no member can be reached. Plain C++: parsed here, used by the etcd seat keeper.
// Without CAP_COORDINATOR none of this is read into any decision.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "support/registry.h"

namespace vendrake {

inline constexpr std::string_view kCapCoordinatorValue = "CAP_COORDINATOR";
inline constexpr std::string_view kCapCoordinatorCaValue = "CAP_COORDINATOR_CA";
inline constexpr std::string_view kCapCoordinatorCertValue = "CAP_COORDINATOR_CERT";
inline constexpr std::string_view kCapCoordinatorKeyValue = "CAP_COORDINATOR_KEY";
inline constexpr std::string_view kCapCoordinatorLeaseValue = "CAP_COORDINATOR_LEASE_SECONDS";
inline constexpr std::string_view kCapCoordinatorUnreachableValue = "CAP_COORDINATOR_UNREACHABLE";
inline constexpr std::string_view kCapCoordinatorPrefixValue = "CAP_COORDINATOR_PREFIX";

inline constexpr int kDefaultLeaseSeconds = 10;
inline constexpr int kSmallestLeaseSeconds = 2;
inline constexpr int kLargestLeaseSeconds = 600;
inline constexpr std::string_view kDefaultSeatPrefix = "/vendrake/seats";

// One member's client address, as the keeper speaks to it.
struct CoordinatorEndpoint {
  bool tls = false;
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  int port = 2379;
  // "http://host:port" or "https://host:port" (brackets around an IPv6 address).
  std::string Url() const;
};

struct CoordinatorSettings {
  // CAP_COORDINATOR is set (even when it cannot be used): every capped start goes to the keeper.
  bool configured = false;
  std::vector<CoordinatorEndpoint> endpoints;
  std::string caFile, certFile, keyFile;  // empty: the system's CAs, no client certificate
  std::chrono::seconds lease{kDefaultLeaseSeconds};
  // What a start does when no member answers: false refuses it, true admits it as an overdraft.
  bool admitWhenUnreachable = false;
  std::string prefix{kDefaultSeatPrefix};  // the keys' common beginning, without a trailing "/"
  // Settings that cannot be used, in words for the trace log and the journal. A problem with
  // CAP_COORDINATOR itself or its TLS files leaves no endpoint: every capped start then gets the
  // unreachable policy. A bad lease time, policy or prefix falls back to its default.
  std::vector<std::string> problems;

  bool Usable() const { return configured && !endpoints.empty(); }
};

// The raw values as the registry holds them (empty variant: missing).
struct CoordinatorValues {
  RegVariant coordinator, ca, cert, key, lease, unreachable, prefix;
};

CoordinatorSettings ParseCoordinatorSettings(const CoordinatorValues& values);

// The settings as the registry file holds them now.
CoordinatorSettings ReadCoordinatorSettings();

}  // namespace vendrake
