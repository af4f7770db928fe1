// What the service tells the features attached to it about its own life and about the instances
// of client applications: the service starting and stopping, and each instance starting its
// network count and ending it. Census changes come through CensusObserver (census/census_events.h).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace vendrake {

// What is known of the client program behind an instance. Over D-Bus: the bus connection's unique
// name and the Unix user the bus reports for it; empty for an instance made inside the process.
struct ClientIdentity {
  std::string uniqueName;
  std::optional<uint32_t> uid;
  std::optional<uint32_t> pid;
};

// How an instance ended.
enum class InstanceEnding {
  kTerminate,       // its client called Terminate
  kRelease,         // its client released the object
  kClientLeft,      // its client left the bus (exited, crashed, was killed)
  kServiceStopped,  // the service was stopped (a signal, or its bus lost) while it ran
};

// One instance of a client application.
struct InstanceInfo {
  std::string application;  // as the client passed it to Initialize
  int32_t handle = 0;       // the life list's handle; 0 before it is filed
  ClientIdentity client;
  // For OnInstanceEnded: how it ended.
  InstanceEnding ending = InstanceEnding::kTerminate;
  // Filed again after a restart of the service: it was admitted by the service's earlier run,
  // which it outlived, and started at startedAtMs (UTC ms since 1970). Such a start passes no cap
  // and is the same instance for those who keep its life.
  bool refiled = false;
  int64_t startedAtMs = 0;
  // How long its client lets its start wait for a seat at a cap under LIMIT_ACTION queue, in
  // seconds; none: as long as LIMIT_WAIT_SECONDS says.
  std::optional<int32_t> waitSeconds;
  // The seat a seat keeper handed it (0: none), released when it ends.
  uint64_t seat = 0;
};

// A step of a start at a cap, as the features that keep figures hear of it.
enum class WaitStep {
  kRefused,   // refused at once (LIMIT_ACTION refuse, or a start that would not wait)
  kQueued,    // it entered this machine's line
  kAdmitted,  // it was let in after waiting in the line
  kTimedOut,  // its wait ran out: refused
  kLeft,      // its client left the bus (or the service stopped) while it waited
};

struct StartWait {
  WaitStep step = WaitStep::kQueued;
  std::string application;
  ClientIdentity client;
  int64_t waitedMs = 0;  // in the line, up to this step
  int32_t cap = 0;
  int32_t running = 0;  // the network count as the step saw it
  uint32_t place = 0;   // kQueued: its place in this machine's line, from 1
  std::string reason;   // kRefused and kTimedOut: "cap", "timeout", "unreachable"
};

class ServiceObserver {
 public:
  virtual ~ServiceObserver() = default;

  // The first instance brought the service up: the trace log is open, the census and the life
  // list are new and empty.
  virtual void OnServiceStarted() {}
  // The last instance has ended: the network manager is stopped, the census and the life list
  // are released (their counts were reported as changes to 0 just before); the trace log closes
  // right after.
  virtual void OnServiceStopped() {}

  // The network manager has joined the exchange (its sockets are open, its local address known),
  // and it is about to leave it (a Terminate of the running manager begins).
  virtual void OnNetworkStarted() {}
  virtual void OnNetworkStopping() {}

  // An instance is about to be filed: the network manager runs and the census holds the network's
  // counts without this instance (handle still 0). An observer may refuse the start by throwing a
  // ServiceError: nothing is filed or sent, and the client receives that error as it is.
  virtual void OnInstanceStarting(const InstanceInfo& instance) { (void)instance; }
  // Before OnInstanceStarting, an observer may hold the start (a seat at a cap, given later): it
  // returns true and calls resume once, later and never from inside this call, with nothing to go
  // on or with the error that refuses it; unless the service withdraws the start first
  // (OnInstanceWithdrawn), after which resume does nothing. At most one observer holds a start.
  using StartResume = std::function<void(std::exception_ptr refused)>;
  virtual bool OnInstanceAdmitting(InstanceInfo& instance, const StartResume& resume) {
    (void)instance;
    (void)resume;
    return false;
  }
  // A start this observer held ended without it: its client left the bus, the service stops, or
  // the filing after its resume failed. What it kept for the start goes.
  virtual void OnInstanceWithdrawn(const InstanceInfo& instance) { (void)instance; }
  // A step of a start at a cap (refused, entering the line, let in, timed out, left).
  virtual void OnStartWait(const StartWait& wait) { (void)wait; }
  // The instance is filed under its handle and its application's new count has gone out.
  virtual void OnInstanceStarted(const InstanceInfo& instance) { (void)instance; }
  // A started instance now stands for another process of its client (client.pid).
  virtual void OnInstanceProcess(const InstanceInfo& instance) { (void)instance; }
  // A started instance has ended (Terminate, its release, or its client leaving the bus): the
  // count is taken back and the handle removed.
  virtual void OnInstanceEnded(const InstanceInfo& instance) { (void)instance; }
};

}  // namespace vendrake
