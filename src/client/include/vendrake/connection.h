// One running instance of a client application, filed with the Vendrake service. Construction
// creates the service's Connection object; destruction releases it, which also ends a started
// instance. If the process dies instead, the bus tells the service and it releases the object.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vendrake/bus.h"

namespace vendrake {

namespace detail {
struct ConnectionAccess;
}

// When the service restarts, the library files every Connection again on its own, on an object
// of the new service (see vendrake/restart.h): ObjectPath() then changes, and calls go to the
// new object. The Connection's members may be called while that happens; they wait for it.
class Connection {
 public:
  // Creates a Connection object on the service reached through bus; throws Error.
  explicit Connection(Bus bus);
  ~Connection();  // releases the object; a failure there is not reported

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;

  // The four members of the service's Connection class; each throws Error.
  void Initialize(std::string_view appName);
  void StartNetworkValidation();
  void Terminate();
  std::string LicenseApplicationName() const;

  // The instance stands for pid, a child process of this program (a launcher that files the
  // instance and then runs the program): the service's history and `vendrakectl who` show that
  // process. Throws Error; a service from before this call answers UnknownMethod.
  void RunsProcess(uint32_t pid);

  // Releases the object now and reports a failure; afterwards this holds no object.
  void Release();

  // The object's path on the bus; empty once released or moved from.
  const std::string& ObjectPath() const { return path_; }

 private:
  friend struct detail::ConnectionAccess;
  const char* LivePath() const;  // throws when the object has been released

  Bus bus_;
  std::string path_;
};

}  // namespace vendrake
