// The link of the service to the MQTT broker that carries the census across sites.
#pragma once

#include <cstdint>
#include <string>

#include "vendrake/bus.h"

namespace vendrake {

struct SiteLinkState {
  // "misconfigured" (a broker is set with settings that cannot work; Error says what to fix),
  // "stopped" (the network manager is not in the exchange), "connecting", "connected", "waiting"
  // (to connect again; Error says why). Empty when no link is set: the service has no broker,
  // or comes from before the sites.
  std::string State;
  std::string Site;                  // SITE_NAME
  std::string Broker;                // "host:port", "mqtts://host:port" with TLS
  std::string Error;                 // why the last attempt or connection ended; empty while none did
  int64_t StateMilliseconds = 0;     // since the link's last change of state
  int64_t RetryInMilliseconds = 0;   // while waiting: until the next attempt
  uint32_t RemoteMachines = 0;       // machines of other sites in the census
  uint32_t StaleMachines = 0;        // of them, kept with their last counts while the broker is away
  int64_t StaleForMilliseconds = 0;  // until the stale machines are dropped unless told of again

  bool Configured() const { return !State.empty(); }
};

// Reads the link's state; throws Error.
SiteLinkState Sites(const Bus& bus);

}  // namespace vendrake
