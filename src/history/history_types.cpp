/*
 * Maps instance ends to the texts stored for them and back. The reverse lookup tries each ended
 * kind against InstanceEndText, so a text added there is found here too.
 */
#include "history/history_types.h"

namespace vendrake::history {

std::string_view InstanceEndText(InstanceEnd how) {
  switch (how) {
    case InstanceEnd::kTerminate:
      return "Terminate";
    case InstanceEnd::kRelease:
      return "release";
    case InstanceEnd::kClientLeft:
      return "client left the bus";
    case InstanceEnd::kServiceStopped:
      return "service stopped";
    case InstanceEnd::kRunning:
      break;
  }
  // kRunning has no text and yields an empty one, which InstanceEndNamed maps back to kRunning.
  return "";
}

InstanceEnd InstanceEndNamed(std::string_view text) {
  for (InstanceEnd how : {InstanceEnd::kTerminate, InstanceEnd::kRelease, InstanceEnd::kClientLeft,
                          InstanceEnd::kServiceStopped}) {
    if (InstanceEndText(how) == text) return how;
  }
  return InstanceEnd::kRunning;
}

}  // namespace vendrake::history
