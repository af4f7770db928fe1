#include "vendrake/bus.h"

#include <systemd/sd-bus.h>

#include "client/call.h"

namespace vendrake {

using detail::Check;

Bus::Bus(sd_bus* adopted) : bus_(adopted, [](sd_bus* b) { sd_bus_flush_close_unref(b); }) {}

Bus Bus::Session() {
  sd_bus* bus = nullptr;
  Check(sd_bus_open_user(&bus), "cannot connect to the session bus");
  return Bus(bus);
}

Bus Bus::System() {
  sd_bus* bus = nullptr;
  Check(sd_bus_open_system(&bus), "cannot connect to the system bus");
  return Bus(bus);
}

Bus Bus::AtAddress(const std::string& address) {
  sd_bus* raw = nullptr;
  Check(sd_bus_new(&raw), "cannot create a bus connection");
  Bus bus(raw);
  std::string what = "cannot connect to the bus at " + address;
  Check(sd_bus_set_address(raw, address.c_str()), what.c_str());
  Check(sd_bus_set_bus_client(raw, 1), what.c_str());
  Check(sd_bus_start(raw), what.c_str());
  return bus;
}

}  // namespace vendrake
