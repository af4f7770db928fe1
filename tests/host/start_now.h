// An instance's start as its client waits for the reply: the event loop serves everything else
// until the start has ended; what it ended with is raised.
#pragma once

#include <cstdint>
#include <exception>

#include "host/connection.h"
#include "join_now.h"

namespace vendrake {

inline void StartNow(host::Connection& connection) {
  ServeUntilEnded([&](Service::StartDone done) { connection.StartNetworkValidation(std::move(done)); });
}

// True when the instance was filed as the one it was.
inline bool RefileNow(host::Connection& connection, int64_t startedAtMs) {
  bool kept = false;
  ServeUntilEnded([&](Service::StartDone done) {
    connection.Refile(startedAtMs,
                      [&kept, done = std::move(done)](std::exception_ptr failed, bool filedAsBefore) {
                        kept = filedAsBefore;
                        done(failed);
                      });
  });
  return kept;
}

}  // namespace vendrake
