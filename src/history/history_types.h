// What the history keeps: local instances, overdrafts, count changes, and the periods it saw.
// Times are UTC milliseconds since 1970.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vendrake::history {

// How a local instance ended. The texts are what the history stores and the reports show.
enum class InstanceEnd {
  kRunning,         // not ended yet
  kTerminate,       // its client called Terminate
  kRelease,         // its client released the object
  kClientLeft,      // its client left the bus (exited, crashed, was killed)
  kServiceStopped,  // the service stopped (or was killed) while it ran
};
std::string_view InstanceEndText(InstanceEnd how);
// The end named by a stored text; kRunning for an empty or unknown one.
InstanceEnd InstanceEndNamed(std::string_view text);

// One instance filed at this machine: who ran it, from when to when.
struct InstanceRecord {
  std::string application;
  int32_t handle = 0;
  uint32_t uid = 0;
  std::string user;     // the user name of uid, or empty when the system has none
  uint32_t pid = 0;
  std::string command;  // the process's command line, arguments joined by blanks
  int64_t startMs = 0;
  int64_t endMs = 0;    // 0 while it runs
  InstanceEnd end = InstanceEnd::kRunning;
  // Filed again after a restart of the service: the earlier run's record of it (same process and
  // application, started within a second of startMs, ended as the service stopped) is this one.
  bool refiled = false;
};

// A time during which an application's network count was above its cap.
struct OverdraftRecord {
  std::string application;
  int32_t cap = 0;
  int64_t beginMs = 0;
  int64_t endMs = 0;  // 0 while it lasts
  int32_t peak = 0;   // the highest count during it
};

// A step of a start at a cap on this machine: refused, entered the line, let in after a wait, its
// wait run out, or its client gone while it waited.
struct WaitRecord {
  std::string application;
  std::string machine;  // this machine's census address ("" when the network manager had none)
  int64_t atMs = 0;
  uint32_t uid = 0;
  std::string user;      // "" when unknown
  int64_t waitedMs = 0;  // in the line up to this step
  std::string outcome;   // "refused", "queued", "admitted", "timed-out", "left"
};

// A change of a count as the history keeps it: the count from atMs on.
struct CountRow {
  std::string application;
  int64_t atMs = 0;
  int32_t count = 0;
};
struct MachineCountRow {
  std::string application;
  std::string machine;
  int64_t atMs = 0;
  int32_t count = 0;
};

// A stretch of time [beginMs, endMs).
struct Period {
  int64_t beginMs = 0;
  int64_t endMs = 0;
  friend bool operator==(const Period&, const Period&) = default;
};

}  // namespace vendrake::history
