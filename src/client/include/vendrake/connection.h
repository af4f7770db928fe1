// One running instance of a client application, filed with the Vendrake service. Construction
// creates the service's Connection object; destruction releases it, which also ends a started
// instance. If the process dies instead, the bus tells the service and it releases the object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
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

  // Where a start waiting for a seat stands: its place in this machine's line of its application
  // (from 1) and how long it has waited.
  struct WaitProgress {
    uint32_t Place = 0;
    std::chrono::milliseconds Waited{0};
  };
  // A start that may wait for a seat when the application is at its cap and the service's
  // LIMIT_ACTION is queue: for at most wait (none: as long as the service's LIMIT_WAIT_SECONDS
  // says; zero: not at all). progress, when given, hears about once a second while it waits
  // where it stands. Throws StartRefused when no seat came in time, Error otherwise. Without
  // LIMIT_ACTION queue it is StartNetworkValidation. StartNetworkValidation() itself waits as long
  // as the service's setting says (both calls have a time-out long enough for the wait).
  void StartNetworkValidation(std::optional<std::chrono::seconds> wait,
                              const std::function<void(const WaitProgress&)>& progress = {});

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
