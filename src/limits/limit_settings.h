// Caps per application, as the administrator sets them in the registry file: the key
// Software\Orvane\Licenses\Limits holds one dword per application (the value name is the
// application's name, letter case ignored), and LIMIT_ACTION says what a start at the cap does.
// Read afresh at every use, as every setting is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "support/registry.h"

namespace vendrake {

inline constexpr std::string_view kLimitsKey = "Software\\Orvane\\Licenses\\Limits";
inline constexpr std::string_view kLimitActionValue = "LIMIT_ACTION";
inline constexpr std::string_view kLimitWaitValue = "LIMIT_WAIT_SECONDS";
// How long a start waits in the line at the cap when neither the setting nor its client says.
inline constexpr int32_t kDefaultLimitWaitSeconds = 300;

// What a start does when the network already runs as many instances as the cap allows.
enum class LimitAction {
  kWarn,    // the instance is filed and an overdraft begins
  kRefuse,  // nothing is filed or sent; the client receives error 0x80040205
  kQueue,   // the start waits in this machine's line until a seat is free, up to a timeout; then
            // it is filed, or refused as by kRefuse
};

struct Cap {
  std::string application;  // as the file spells it
  int32_t cap = 0;
};

// A setting that gives no cap (or no valid action), and why, in words for the trace log.
struct LimitProblem {
  std::string valueName;  // the value as the file spells it ("" for the key's unnamed value)
  std::string message;
  // Said at every start (a wrong LIMIT_ACTION, a value that names no application), not only at the
  // start of the application the value caps.
  bool general = false;
};

class LimitSettings {
 public:
  // No Limits key: no caps at all, and the service behaves as if limits did not exist.
  bool Configured() const { return configured_; }
  LimitAction Action() const { return action_; }
  // How long a start may wait at the cap (LIMIT_WAIT_SECONDS), for LimitAction::kQueue.
  int32_t WaitSeconds() const { return waitSeconds_; }

  // The cap of an application (letter case ignored), or none.
  std::optional<int32_t> CapOf(std::string_view application) const;
  // The problem of the value that would cap this application, if that value is unusable.
  const LimitProblem* ProblemOf(std::string_view application) const;

  // Every valid cap, in the order of their folded names.
  const std::vector<Cap>& Caps() const { return caps_; }
  // Settings that were ignored: a LIMIT_ACTION that is neither warn, refuse nor queue, a
  // LIMIT_WAIT_SECONDS that is no dword (said only under queue), values that are
  // not a dword between 0 and 2147483647, values whose name no application can have.
  const std::vector<LimitProblem>& Problems() const { return problems_; }

  // Builds the settings from what the registry holds: the status of the Limits key and its
  // values as EnumValues lists them, LIMIT_ACTION and LIMIT_WAIT_SECONDS (empty when missing).
  static LimitSettings FromValues(int32_t keyStatus, const std::vector<RegNamedValue>& values,
                                  const RegVariant& action, const RegVariant& wait = RegVariant());

 private:
  bool configured_ = false;
  LimitAction action_ = LimitAction::kWarn;
  int32_t waitSeconds_ = kDefaultLimitWaitSeconds;
  std::vector<Cap> caps_;
  std::vector<LimitProblem> problems_;
  // Folded application name to its index in caps_ or (as -1 - index) in problems_.
  std::unordered_map<std::string, int> byName_;
};

// The settings as the registry file holds them now.
LimitSettings ReadLimitSettings();

// Can an application name be a value name in the registry file? Not when it is empty (that is the
// key's unnamed value) or holds a control character (the file's lines cannot carry it).
bool IsCappableName(std::string_view application);

}  // namespace vendrake
