// A connection to the bus on which the Vendrake service is reached: the session bus (the default),
// the system bus, or any bus given by its address. Copies share one connection.
#pragma once

#include <memory>
#include <string>

struct sd_bus;

namespace vendrake {

class Bus {
 public:
  // Each of these connects at once and throws Error when the bus cannot be reached.
  static Bus Session();
  static Bus System();
  static Bus AtAddress(const std::string& address);  // a D-Bus address, e.g. "unix:path=/run/x"

  // The sd-bus connection, for callers that want to integrate it into an event loop of their own.
  sd_bus* Raw() const { return bus_.get(); }

 private:
  explicit Bus(sd_bus* adopted);

  // The last copy flushes what is still queued (a Release, for instance) before it closes.
  std::shared_ptr<sd_bus> bus_;
};

}  // namespace vendrake
