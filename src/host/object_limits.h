// How many objects of the service one client may hold: one bus connection, and all connections of
// one Unix user together. Without a bound a single client could create objects until the service
// runs out of memory, and freeze every other client while its objects are released.
#pragma once

#include <cstdint>
#include <string_view>

namespace vendrake::host {

// Registry values under HKEY_LOCAL_MACHINE "Software\Orvane\Licenses" (dword, or text holding a
// number). 0 lifts a bound; a value that is missing, negative or unreadable gives the default.
inline constexpr std::string_view kMaxObjectsPerConnectionValue = "MAX_OBJECTS_PER_CONNECTION";
inline constexpr std::string_view kMaxObjectsPerUserValue = "MAX_OBJECTS_PER_USER";

// A client program holds one Connection per running instance and now and then a Public: 1,024 is
// far above what one program needs and keeps a runaway client near 1 MB of the service's memory.
inline constexpr int32_t kDefaultMaxObjectsPerConnection = 1024;
// A user may run several such programs at once; the bound keeps one local user from taking the
// service from the others on the system bus.
inline constexpr int32_t kDefaultMaxObjectsPerUser = 4096;

struct ObjectLimits {
  int32_t perConnection = kDefaultMaxObjectsPerConnection;  // 0: no bound
  int32_t perUser = kDefaultMaxObjectsPerUser;              // 0: no bound
};

// The bounds as the registry file gives them now; read for every creation, as every setting is
// read by the operation that needs it.
ObjectLimits ReadObjectLimits();

}  // namespace vendrake::host
