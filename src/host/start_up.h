// Start-up and shutdown of the service, driven by the number of live Connection objects, and the
// three process-wide objects that the rest of the service shares. Each of them is created on first
// use, so after a shutdown the next use brings up a new, empty one.
#pragma once

#include <cstdint>
#include <functional>

#include "netmgr/status_view.h"
#include "netmgr/datagram_socket.h"

namespace vendrake {

class LifeList;
class RunningApps;
class NetworkManager;

// The process-wide objects, created when missing.
RunningApps& SharedRunningApps();
LifeList& SharedLifeList();
NetworkManager& SharedNetworkManager();

// The same without creating anything: none when the object does not exist (the census read-out
// looks without changing what it looks at).
RunningApps* PeekRunningApps();
LifeList* PeekLifeList();
NetworkManager* PeekNetworkManager();

// How the network manager is made on first use: its socket controls and its window. The daemon
// passes the status window; tests pass fake sockets. Takes effect for the next creation.
void SetNetworkManagerFactories(DatagramSocketFactory sockets, StatusViewFactory view);
// Called once right after the network manager has been created (the host watches its changes).
void SetNetworkManagerCreatedHook(std::function<void(NetworkManager&)> hook);
// Destroys the network manager instance itself; the daemon does this on its way out, before the
// event loop goes.
void DestroySharedNetworkManager();

// Number of Connection objects created and not yet ended.
int32_t InstanceCount();

// Called by the creation of every Connection: one more instance; the first starts the service.
// Errors (overflow, an unreadable LOG_LEVEL) go to the creating client; a start-up that fails
// leaves the count as it was, so the next creation starts the service again.
void AddInstance();
// Called once in the life of every Connection: one fewer; the last stops the service.
void RemoveInstance();
void StartServer();
void StopServer();

// Returns the module to its state at process start. Tests only.
void ResetStartUpForTesting();

}  // namespace vendrake
