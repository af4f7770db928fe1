// The decision at a start: may one more instance of an application run on the network? Taken by
// StartNetworkValidation before anything is filed, against the census's network count before this
// instance and the caps as the registry file holds them at that moment.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "limits/limit_settings.h"

namespace vendrake {

class OverdraftTracker;

// Error 0x80040205 (the object-error base plus resource text 517): the start was refused at the cap.
inline constexpr int32_t kStartRefusedError = static_cast<int32_t>(0x80040205u);
inline constexpr std::string_view kStartRefusedText = "517";

struct StartDecision {
  enum class Verdict {
    kNoCap,      // the application has no (valid) cap
    kBelowCap,   // the network runs fewer instances than the cap
    kOverdraft,  // at or above the cap, LIMIT_ACTION warn: filed, and an overdraft begins
    kRefused,    // at or above the cap, LIMIT_ACTION refuse (or queue, where the gate itself
                 // cannot wait): nothing is filed or sent
  };
  Verdict verdict = Verdict::kNoCap;
  std::optional<int32_t> cap;
  int32_t networkCount = 0;  // the census's count before this instance
};

// What the administrator wrote and the service cannot use, said at a start of application (trace
// level 1 and the journal): the action, the wait, this application's value, values that name no
// application.
void SayLimitProblems(const LimitSettings& settings, std::string_view application);

// The decision alone: no file, no log.
StartDecision DecideStart(const LimitSettings& settings, std::string_view application, int32_t networkCount);

// The whole gate: reads the settings afresh, writes what it finds unusable at trace level 1 (the
// action, this application's value, values that name no application), writes a warned or refused
// start at level 3, counts a refusal with the tracker (when there is one) and then raises error
// 0x80040205 through RaiseAppError for the procedure "StartNetworkValidation". Returns the decision
// of a start that may go on. Without a Limits key it writes nothing and lets every start go on.
StartDecision CheckStart(std::string_view application, int32_t networkCount,
                         OverdraftTracker* tracker = nullptr);
// The same against settings already read.
StartDecision CheckStart(const LimitSettings& settings, std::string_view application, int32_t networkCount,
                         OverdraftTracker* tracker = nullptr);

}  // namespace vendrake
