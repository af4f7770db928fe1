// The caps per application that the service's registry file sets, and what the service has seen
// of them: overdrafts (the census above a cap) and starts it refused at a cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vendrake/bus.h"

namespace vendrake {

struct ApplicationLimit {
  std::string Name;            // as the census spells it, else as the registry file does
  std::optional<int32_t> Cap;  // none when the application has no cap (any more)
  bool Overdraft = false;      // the census shows it above its cap now
  uint64_t RefusedStarts = 0;  // starts at this machine refused at the cap
  uint64_t Overdrafts = 0;     // times the census showed it above its cap, the open one included
  double OverdraftSeconds = 0;
};

struct CensusLimits {
  // What a start at the cap does: "warn" (filed, and an overdraft begins), "refuse" (the start
  // fails with StartRefused) or "queue" (it waits for a seat); empty when no caps are set.
  std::string Action;
  // Every capped application, and every one refused or overdrawn since the service started.
  std::vector<ApplicationLimit> Applications;

  // The entry of an application, letter case ignored as the census ignores it; null when none.
  const ApplicationLimit* Find(std::string_view application) const;
};

// Reads the caps; a service that keeps no limits gives none. Throws Error.
CensusLimits Limits(const Bus& bus);

// A start waiting for a seat at the service's machine (LIMIT_ACTION queue).
struct WaitingStart {
  std::string Application;
  std::string Client;           // its client's unique bus name
  std::optional<uint32_t> Uid;  // its client's user, when the bus told it
  uint32_t Place = 0;           // in its application's line, from 1
  uint64_t WaitedMs = 0;
};

// The starts waiting at the service's machine, by application and place; a service from before
// the line gives none. Throws Error.
std::vector<WaitingStart> WaitingStarts(const Bus& bus);

}  // namespace vendrake
