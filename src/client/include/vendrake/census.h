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

// The census messages the network manager has counted since it was last loaded, as its status
// window shows them (all 0 while it is not loaded).
struct MessageCounters {
  int64_t AppReqSent = 0;      // APP_REQ broadcast by this machine
  int64_t AppReqAnswered = 0;  // APP_REQ answered, own ones included, also when nothing was sent
  int64_t AppInfSent = 0;      // APP_INF broadcast by this machine
  int64_t AppReqReceived = 0;  // APP_REQ received, own ones included
  int64_t AppResReceived = 0;  // APP_RES received, own ones and shut-down answers included
  int64_t AppInfReceived = 0;  // APP_INF received from other machines

  friend bool operator==(const MessageCounters& a, const MessageCounters& b) {
    return a.AppReqSent == b.AppReqSent && a.AppReqAnswered == b.AppReqAnswered && a.AppInfSent == b.AppInfSent &&
           a.AppReqReceived == b.AppReqReceived && a.AppResReceived == b.AppResReceived &&
           a.AppInfReceived == b.AppInfReceived;
  }
  friend bool operator!=(const MessageCounters& a, const MessageCounters& b) { return !(a == b); }
};

struct CensusSnapshot {
  std::vector<ApplicationCount> Applications;  // in the census's enumeration order
  std::string LocalAddress;                    // the address the network manager took
  bool Running = false;                        // the network manager's sockets are open
  // Seconds (of the network manager) until this machine sends its next request; it means
  // something while Running, and keeps its last value after a stop.
  int32_t RequestCountdown = 0;
  MessageCounters Counters;
};

// Reads the census; throws Error.
CensusSnapshot Snapshot(const Bus& bus);

// Follows the service on the bus: its Changed signal and its coming and going.
class CensusWatch {
 public:
  enum class Event { kChanged, kServiceGone, kServiceBack, kTimeout };

  explicit CensusWatch(Bus bus);  // throws Error
  ~CensusWatch();
  CensusWatch(const CensusWatch&) = delete;
  CensusWatch& operator=(const CensusWatch&) = delete;

  // Waits for the next event; several Changed signals that are already queued count as one.
  // A negative timeout waits without end. Throws Error when the bus connection ends.
  Event Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vendrake
