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
  // The bus where the service is: the system bus when the service runs there, else the session
  // bus when it runs there, else the one where the bus can start it (its activation file is
  // installed: system first), else the session bus, or the system bus when there is no session
  // bus. Throws Error when neither bus can be reached.
  static Bus Find();

  // "the system bus", "the session bus" or "the bus at ADDRESS", for messages.
  std::string Name() const;

  // The sd-bus connection, for callers that want to integrate it into an event loop of their own.
  sd_bus* Raw() const { return bus_.get(); }

 private:
  explicit Bus(sd_bus* adopted);

  // The last copy flushes what is still queued (a Release, for instance) before it closes.
  std::shared_ptr<sd_bus> bus_;
};

}  // namespace vendrake
