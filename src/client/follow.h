// The library's side of instances that survive a restart of the service (vendrake/restart.h):
// which bus each Bus reaches, the Connections made on it, and per bus one keeper that listens for
// the service's name getting a new owner and files every Connection again.
//
// The keeper has a bus connection of its own and a thread that serves it; the objects it makes
// belong to that connection, which lives as long as the process, so the service releases them
// when the process ends as it releases the program's own. sd-bus connections are not thread-safe:
// everything that touches a keeper's connection, and every Connection's state, is done holding
// FollowMutex(). The program's own Bus is never touched by a keeper.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "vendrake/bus.h"

namespace vendrake {
class Connection;
}

namespace vendrake::detail {

// Where a bus connection goes, so that a keeper can open its own to the same bus.
struct BusOrigin {
  enum class Kind { kSession, kSystem, kAddress } kind = Kind::kSession;
  std::string address;
};
void NoteOrigin(sd_bus* bus, BusOrigin origin);
void ForgetOrigin(sd_bus* bus);
std::optional<BusOrigin> OriginOf(sd_bus* bus);

std::recursive_mutex& FollowMutex();

// A Connection whose object the service's unique name owner made on bus: followed from now on
// (unless following is off). All of these are called holding FollowMutex().
void Follow(Connection* connection, const Bus& bus, const std::string& owner);
void Unfollow(Connection* connection);
void Moved(Connection* from, Connection* to);
void NoteLoggedOn(Connection* connection, const std::string& application);
void NoteStarted(Connection* connection, bool started);
void NoteProcess(Connection* connection, uint32_t pid);

// What a keeper may change of a Connection: the bus it talks through and its object.
struct ConnectionAccess {
  static void Rebind(Connection& connection, Bus bus, std::string path);
  static const std::string& Path(const Connection& connection);
};

}  // namespace vendrake::detail
