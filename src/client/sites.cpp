/*
 * Asks the service over the bus for its site link and reads the nine reply fields into a
 * SiteLinkState, or returns an empty link when the service lacks the method.
 */
#include "vendrake/sites.h"

#include <string_view>

#include "client/call.h"
#include "dbus/contract.h"

namespace vendrake {

using namespace detail;

// Ties the read below to the contract: the nine pointers passed to sd_bus_message_read must follow
// this signature's order and types.
static_assert(
    std::string_view(contract::kSites.out) == "ssssxxuux",
    "Sites reads (state, site, broker, error, ms in the state, ms to retry, machines, stale, ms stale)");

SiteLinkState Sites(const Bus& bus) {
  SiteLinkState link;
  Message reply;
  try {
    reply = CallMethod(
        bus, NewMethodCall(bus, contract::kRootPath, contract::kCensusInterface, contract::kSites.name));
  } catch (const Error& e) {
    // A service from before the sites: it has no link.
    if (e.Name == "org.freedesktop.DBus.Error.UnknownMethod") return link;
    // Any other bus error goes to the caller.
    throw;
  }
  const char* state = nullptr;
  const char* site = nullptr;
  const char* broker = nullptr;
  const char* error = nullptr;
  Check(sd_bus_message_read(reply.get(), contract::kSites.out, &state, &site, &broker, &error,
                            &link.StateMilliseconds, &link.RetryInMilliseconds, &link.RemoteMachines,
                            &link.StaleMachines, &link.StaleForMilliseconds),
        "unexpected sites from the service");
  // An off state returns a fresh default link, dropping the counts just read into link.
  if (std::string_view(state) == contract::kSitesOff) return SiteLinkState{};
  link.State = state;
  link.Site = site;
  link.Broker = broker;
  link.Error = error;
  return link;
}

}  // namespace vendrake
