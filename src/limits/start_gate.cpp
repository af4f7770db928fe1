/*
 * Decides whether one more instance may run, and enforces that decision. DecideStart only compares
 * the network count with the cap. CheckStart uses settings read afresh or given, reports unusable
 * settings, traces a warned or refused start, counts a refusal with the tracker, and then raises
 * the refusal error.
 */
#include "limits/start_gate.h"

#include "limits/overdraft_tracker.h"
#include "support/journal.h"
#include "support/error_track.h"
#include "support/trace.h"

namespace vendrake {

// Example: cap 3 and count 2 give kBelowCap; count 3 gives kOverdraft under warn and kRefused
// under any other action, queue included. An application with no cap keeps the default kNoCap.
StartDecision DecideStart(const LimitSettings& settings, std::string_view application, int32_t networkCount) {
  StartDecision decision;
  decision.networkCount = networkCount;
  decision.cap = settings.CapOf(application);
  if (!decision.cap) return decision;
  if (networkCount < *decision.cap) {
    decision.verdict = StartDecision::Verdict::kBelowCap;
  } else {
    decision.verdict = settings.Action() == LimitAction::kWarn ? StartDecision::Verdict::kOverdraft
                                                               : StartDecision::Verdict::kRefused;
  }
  return decision;
}

void SayLimitProblems(const LimitSettings& settings, std::string_view application) {
  // What the administrator wrote and the service cannot use is said at every start, so that it is
  // seen where the caps are used; the start goes on as if the value were not there.
  const LimitProblem* own = settings.ProblemOf(application);
  for (const LimitProblem& problem : settings.Problems()) {
    // The application's own problem is found by comparing its address with each entry of the list.
    if (problem.general || &problem == own) {
      TraceWrite(level::kError, problem.message);
      journal::Write(journal::kWarning, "setting-unreadable", problem.message);
    }
  }
  // This one goes to the trace only, not to the journal.
  if (!IsCappableName(application)) {
    TraceWrite(level::kError,
               FormatText("Limits: the application \"{0}\" cannot be named in the registry file; no cap",
                          application));
  }

}

StartDecision CheckStart(std::string_view application, int32_t networkCount, OverdraftTracker* tracker) {
  return CheckStart(ReadLimitSettings(), application, networkCount, tracker);
}

StartDecision CheckStart(const LimitSettings& settings, std::string_view application, int32_t networkCount,
                         OverdraftTracker* tracker) {
  // Without a Limits key the default decision, kNoCap, is returned and nothing is written.
  if (!settings.Configured()) return {};

  SayLimitProblems(settings, application);

  StartDecision decision = DecideStart(settings, application, networkCount);
  switch (decision.verdict) {
    case StartDecision::Verdict::kNoCap:
    case StartDecision::Verdict::kBelowCap:
      break;
    case StartDecision::Verdict::kOverdraft:
      TraceWrite(level::kLifeCycle,
                 FormatText("Cap of {0} reached: {1} running, cap {2}; started with a warning!", application,
                            networkCount, *decision.cap));
      break;
    case StartDecision::Verdict::kRefused:
      TraceWrite(level::kLifeCycle, FormatText("Cap of {0} reached: {1} running, cap {2}; start refused!",
                                               application, networkCount, *decision.cap));
      journal::Write(journal::kNotice, "start-refused",
                     FormatText("Start of {0} refused at its cap: {1} running, cap {2}", application, networkCount,
                                *decision.cap),
                     {{"APPLICATION", std::string(application)},
                      {"RUNNING", std::to_string(networkCount)},
                      {"CAP", std::to_string(*decision.cap)}});
      // Counted before the error is raised, because the return below is not reached on a refusal.
      if (tracker != nullptr) tracker->NoteRefusedStart(application);
      RaiseAppError("StartNetworkValidation", kStartRefusedError,
                    {std::string(application), std::to_string(*decision.cap), std::to_string(networkCount)});
  }
  return decision;
}

}  // namespace vendrake
