// Instances that survive a restart of the service. The library follows the service's bus name:
// when it gets a new owner (the service was restarted, crashed and was started again, or was
// upgraded), every Connection the process holds is filed again on its own, without the program
// doing anything: a new object on the service, the same application, logged on again and, when it
// was started, started again as the instance it was (Connection.Refile on the bus), which no cap
// refuses and the history keeps as one instance. The program may be told, to log it.
#pragma once

#include <functional>
#include <string>

namespace vendrake {

struct Refiled {
  enum class Outcome {
    kKept,         // filed again as the instance it was
    kStartedAnew,  // the service took it as a new start (its refile window had passed, or it
                   // does not know refiles): counted again, but as a new instance
    kLoggedOn,     // it had not been started: a new object, logged on again
    kRefused,      // taken as a new start and refused at its application's cap: logged on, not
                   // counted; StartNetworkValidation may be called again later
    kFailed,       // could not be filed again; Error says why
  };
  std::string Application;
  std::string OldPath;  // the object on the service's earlier run
  std::string NewPath;  // the new object, empty when none could be made
  Outcome Result = Outcome::kKept;
  std::string Error;  // the service's or the bus's words for kRefused and kFailed
};

// Called once for every Connection filed again, on the library's own thread (not the program's):
// keep it short and safe to call from another thread. Replaces an earlier handler; an empty one
// tells nothing.
void OnServiceRestart(std::function<void(const Refiled&)> handler);

// On by default. Off: Connections made from now on are not followed, as before this library
// version (an object whose service has gone stays gone, and its calls fail).
void FollowServiceRestarts(bool on);

}  // namespace vendrake
