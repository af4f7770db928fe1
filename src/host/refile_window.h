// How long after the daemon owns its bus name an instance that outlived the service's earlier run
// may be filed again as the instance it was (Connection.Refile): long enough for every client
// library to hear the new owner and file its instances, short enough that a refile, which passes
// no cap, cannot be saved up for later.
#pragma once

#include <cstdint>
#include <string_view>

namespace vendrake::host {

inline constexpr std::string_view kRefileGraceValue = "REFILE_GRACE_SECONDS";
inline constexpr int32_t kDefaultRefileGraceSeconds = 30;
inline constexpr int32_t kMaxRefileGraceSeconds = 600;

// REFILE_GRACE_SECONDS of the Licenses key: 0 files every refile as a new start; missing,
// negative or unreadable gives the default; above the ceiling, the ceiling.
int32_t ReadRefileGraceSeconds();

}  // namespace vendrake::host
