// The history's settings under HKEY_LOCAL_MACHINE "Software\Orvane". HistoryDays is read afresh at
// every daily trim; the bounds and the treatment of command lines are read once, when the daemon
// starts (HistoryBoundsSetting).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vendrake::history {

inline constexpr std::string_view kHistoryFileValue = "HistoryFile";
inline constexpr std::string_view kHistoryDaysValue = "HistoryDays";
inline constexpr std::string_view kHistoryMaxMegabytesValue = "HistoryMaxMegabytes";
inline constexpr std::string_view kHistoryCommandBytesValue = "HistoryCommandBytes";
inline constexpr std::string_view kHistoryInstancesPerUserHourValue = "HistoryInstancesPerUserHour";
inline constexpr std::string_view kHistoryKeepSecretsValue = "HistoryKeepSecrets";
inline constexpr std::string_view kHistoryGroupValue = "HistoryGroup";

inline constexpr int32_t kDefaultHistoryDays = 400;
// A hundred years: more would overflow nothing, but means "keep everything" just as well.
inline constexpr int32_t kMaxHistoryDays = 36500;
// A workstation's share of its disk; a server with more to keep raises it.
inline constexpr int64_t kDefaultHistoryMaxMegabytes = 1024;
// A mebibyte at least, so that the names and the counts that still hold always fit; a tebibyte
// at most.
inline constexpr int64_t kMinHistoryMaxMegabytes = 1;
inline constexpr int64_t kMaxHistoryMaxMegabytes = 1024 * 1024;
// Enough for a program and its first arguments; what follows is seldom what tells instances apart.
inline constexpr int32_t kDefaultHistoryCommandBytes = 256;
inline constexpr int32_t kDefaultHistoryInstancesPerUserHour = 1000;

// What the history may take and what it keeps of a command line.
struct HistoryBounds {
  // The history file's largest size; 0: no bound.
  int64_t maxBytes = 0;
  // The longest command line kept, in bytes (at most kMaxCommandBytes); 0 keeps none.
  int32_t commandBytes = 4096;
  // Instances one user may add to the history in an hour; 0: no bound.
  int32_t instancesPerUserHour = 0;
  // Secrets in command lines are masked before they are kept, unless this is set.
  bool keepSecrets = true;
  // The group the history file is given where it exists, so that its members may read it; empty:
  // the file keeps the service's group.
  std::string readersGroup;
};

// The history file; empty (the value missing, empty or not text) means no history.
std::string HistoryFileSetting();
// How many days of history are kept: the dword, or the default when it is missing, not a number
// or below 1.
int32_t HistoryDaysSetting();
// The bounds as the registry file sets them, each value missing or unreadable taking its default
// (HistoryBounds{} is the history without bounds, as a library user makes it).
HistoryBounds HistoryBoundsSetting();

}  // namespace vendrake::history
