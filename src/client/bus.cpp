/*
 * Opens connections to the system bus, the session bus or a bus at a given address, and picks the
 * bus on which the service is best reached. Each connection is handed to Bus together with a note
 * of where it came from, which Name later reads back to describe the bus. Bus's deleter drops that
 * note and flushes and closes the connection, so the note lives exactly as long as the connection.
 * Find asks the bus daemon on each bus whether the service runs or can be activated before it
 * chooses.
 */
#include "vendrake/bus.h"

#include <systemd/sd-bus.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "client/call.h"
#include "client/follow.h"
#include "dbus/contract.h"

namespace vendrake {

using detail::Check;

// The deleter runs once the last copy of the Bus lets go of the connection; it flushes queued
// messages before closing.
Bus::Bus(sd_bus* adopted)
    : bus_(adopted, [](sd_bus* b) {
        detail::ForgetOrigin(b);
        sd_bus_flush_close_unref(b);
      }) {}

Bus Bus::Session() {
  sd_bus* bus = nullptr;
  Check(sd_bus_open_user(&bus), "cannot connect to the session bus");
  detail::NoteOrigin(bus, {detail::BusOrigin::Kind::kSession, {}});
  return Bus(bus);
}

Bus Bus::System() {
  sd_bus* bus = nullptr;
  Check(sd_bus_open_system(&bus), "cannot connect to the system bus");
  detail::NoteOrigin(bus, {detail::BusOrigin::Kind::kSystem, {}});
  return Bus(bus);
}

Bus Bus::AtAddress(const std::string& address) {
  sd_bus* raw = nullptr;
  Check(sd_bus_new(&raw), "cannot create a bus connection");
  // Wrapped before it is configured, so a failing Check below throws with the connection already
  // owned and closed by the deleter.
  Bus bus(raw);
  std::string what = "cannot connect to the bus at " + address;
  Check(sd_bus_set_address(raw, address.c_str()), what.c_str());
  Check(sd_bus_set_bus_client(raw, 1), what.c_str());
  Check(sd_bus_start(raw), what.c_str());
  // Noted only after the start succeeded, so Name reports the address only for a live connection.
  detail::NoteOrigin(raw, {detail::BusOrigin::Kind::kAddress, address});
  return bus;
}

namespace {

// Whether the bus daemon says yes to a question about the service's name.
bool BusSays(sd_bus* bus, const char* member) {
  // The error is freed at once; a failed call, or a reply without a boolean, counts as a no.
  sd_bus_error error = {};
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             member, &error, &reply, "s", contract::kServiceName);
  sd_bus_error_free(&error);
  int yes = 0;
  if (r >= 0 && sd_bus_message_read(reply, "b", &yes) < 0) yes = 0;
  sd_bus_message_unref(reply);
  return r >= 0 && yes;
}

bool Runs(const Bus& bus) { return BusSays(bus.Raw(), "NameHasOwner"); }

bool Installed(const Bus& bus) {
  sd_bus_error error = {};
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus.Raw(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "ListActivatableNames", &error, &reply, "");
  sd_bus_error_free(&error);
  bool found = false;
  char** names = nullptr;
  // sd_bus_message_read_strv hands back an array it allocated; every string and then the array
  // itself are freed here.
  if (r >= 0 && sd_bus_message_read_strv(reply, &names) >= 0 && names != nullptr) {
    for (char** n = names; *n != nullptr; ++n) {
      if (std::strcmp(*n, contract::kServiceName) == 0) found = true;
      free(*n);
    }
    free(names);
  }
  sd_bus_message_unref(reply);
  return found;
}

}  // namespace

// Order of preference: the bus where the service already runs (system first), then the one where
// it can be activated (system first), then any bus that connected (session first). It throws only
// when both connections failed, so both problem texts are filled and joined by "; ".
Bus Bus::Find() {
  std::optional<Bus> system, session;
  std::string systemProblem, sessionProblem;
  try {
    system = System();
    if (Runs(*system)) return *system;
  } catch (const Error& e) {
    systemProblem = e.Description;
  }
  try {
    session = Session();
    if (Runs(*session)) return *session;
  } catch (const Error& e) {
    sessionProblem = e.Description;
  }
  if (system && Installed(*system)) return *system;
  if (session && Installed(*session)) return *session;
  if (session) return *session;
  if (system) return *system;
  throw Error("org.freedesktop.DBus.Error.FileNotFound", 0, detail::kLibrarySource,
              systemProblem + "; " + sessionProblem);
}

std::string Bus::Name() const {
  std::optional<detail::BusOrigin> origin = detail::OriginOf(Raw());
  // A connection made without a noted origin, such as one adopted from elsewhere, has no more
  // specific name.
  if (!origin) return "the bus";
  switch (origin->kind) {
    case detail::BusOrigin::Kind::kSystem:
      return "the system bus";
    case detail::BusOrigin::Kind::kAddress:
      return "the bus at " + origin->address;
    case detail::BusOrigin::Kind::kSession:
      break;
  }
  return "the session bus";
}

}  // namespace vendrake
