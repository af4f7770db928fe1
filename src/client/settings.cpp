/*
 * Asks the service which registry settings wait for a restart and returns them as two name lists.
 * The reply carries two string arrays read one after the other from the same message,
 * network-start names first. An older service without the method yields two empty lists.
 */
#include "vendrake/settings.h"

#include <cstdlib>

#include "client/call.h"
#include "dbus/contract.h"

namespace vendrake {

using namespace detail;

namespace {

std::vector<std::string> ReadNames(sd_bus_message* reply) {
  char** names = nullptr;
  // sd-bus allocates the array and each string with malloc, so each string is freed once copied,
  // and then the array itself.
  Check(sd_bus_message_read_strv(reply, &names), "unexpected settings from the service");
  std::vector<std::string> list;
  if (names == nullptr) return list;
  for (char** n = names; *n != nullptr; ++n) {
    list.emplace_back(*n);
    free(*n);
  }
  free(names);
  return list;
}

}  // namespace

WaitingSettings PendingSettings(const Bus& bus) {
  WaitingSettings waiting;
  Message reply;
  try {
    reply = CallMethod(bus, NewMethodCall(bus, contract::kRootPath, contract::kCensusInterface,
                                          contract::kPendingSettings.name));
  } catch (const Error& e) {
    if (e.Name == "org.freedesktop.DBus.Error.UnknownMethod") return waiting;
    throw;
  }
  // The order of these two reads follows the reply's layout; swapping them would exchange the
  // lists.
  waiting.NetworkStart = ReadNames(reply.get());
  waiting.ServiceStart = ReadNames(reply.get());
  return waiting;
}

}  // namespace vendrake
