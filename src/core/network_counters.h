// What the network manager counts of the census messages, and the request countdown as its tick
// timer last left it: what the status window shows in its two rows and the census read-out reports.
// Every count starts at 0 when the manager is loaded.
#pragma once

#include <cstdint>

namespace vendrake {

struct NetworkCounters {
  // What this machine sends (the window's upper row).
  int64_t requestsSent = 0;      // APP_REQ broadcast
  int64_t requestsAnswered = 0;  // APP_REQ answered, one for every APP_REQ heard, also with nothing to say
  int64_t changesSent = 0;       // APP_INF broadcast
  // The request countdown in seconds as the last tick that found it running left it: not a count.
  int32_t countdownShown = 0;
  // What this machine receives (the lower row).
  int64_t requestsReceived = 0;  // APP_REQ heard, this machine's own included
  int64_t answersReceived = 0;   // APP_RES heard, own ones and goodbyes included
  int64_t changesReceived = 0;   // APP_INF heard from other machines

  bool operator==(const NetworkCounters&) const = default;
};

}  // namespace vendrake
