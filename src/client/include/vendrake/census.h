// The census as the service holds it, read from the bus: every application with its network-wide
// count and the count on each machine, plus the state of the service's network manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vendrake/bus.h"

namespace vendrake {

struct MachineCount {
  std::string IPAddress;
  int32_t AppCount = 0;
};

struct ApplicationCount {
  std::string Name;
  int32_t NetCount = 0;
  std::vector<MachineCount> Machines;  // in the census's enumeration order
};

struct CensusSnapshot {
  std::vector<ApplicationCount> Applications;  // in the census's enumeration order
  std::string LocalAddress;                    // the address the network manager took
  bool Running = false;                        // the network manager's sockets are open
  int32_t RequestCountdown = 0;                // in the network manager's seconds; 0 = stopped
  std::vector<std::string> Counters;           // sent REQ, RES, INF, TIM; received REQ, RES, INF
};

// Reads the census; throws client::Error.
CensusSnapshot Snapshot(const Bus& bus);

// Follows the service on the bus: its Changed signal and its coming and going.
class CensusWatch {
 public:
  enum class Event { kChanged, kServiceGone, kServiceBack, kTimeout };

  explicit CensusWatch(Bus bus);  // throws client::Error
  ~CensusWatch();
  CensusWatch(const CensusWatch&) = delete;
  CensusWatch& operator=(const CensusWatch&) = delete;

  // Waits for the next event; several Changed signals that are already queued count as one.
  // A negative timeout waits without end. Throws client::Error when the bus connection ends.
  Event Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vendrake
