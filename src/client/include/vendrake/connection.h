// One running instance of a client application, filed with the Vendrake service. Construction
// creates the service's Connection object; destruction releases it, which also ends a started
// instance. If the process dies instead, the bus tells the service and it releases the object.
#pragma once

#include <string>
#include <string_view>

#include "vendrake/bus.h"

namespace vendrake {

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

  // Releases the object now and reports a failure; afterwards this holds no object.
  void Release();

  // The object's path on the bus; empty once released or moved from.
  const std::string& ObjectPath() const { return path_; }

 private:
  const char* LivePath() const;  // throws when the object has been released

  Bus bus_;
  std::string path_;
};

}  // namespace vendrake
