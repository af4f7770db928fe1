// Settings that the service's registry file has changed since the service read them, and that
// therefore wait for a start to take effect.
#pragma once

#include <string>
#include <vector>

#include "vendrake/bus.h"

namespace vendrake {

struct WaitingSettings {
  // Read when the network manager joined the exchange: they take effect at its next start (empty
  // while it is stopped, since its next start reads them all).
  std::vector<std::string> NetworkStart;
  // Read when the daemon started: they take effect at the daemon's next start.
  std::vector<std::string> ServiceStart;

  bool Empty() const { return NetworkStart.empty() && ServiceStart.empty(); }
};

// Asks the service; a service from before this question has none waiting. Throws Error.
WaitingSettings PendingSettings(const Bus& bus);

}  // namespace vendrake
