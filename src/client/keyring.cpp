/*
 * Asks the service for the state of its keyring seal and unpacks the reply into a LanKeyringState.
 * The reply is read field by field in the order the static_assert pins: three strings, the key
 * array, the drop map, then the error string. A service without the Keyring method, or one
 * reporting the keyring as off, yields a default state whose Configured() is false.
 */
#include "vendrake/keyring.h"

#include <string_view>

#include "client/call.h"
#include "dbus/contract.h"

namespace vendrake {

using namespace detail;

static_assert(std::string_view(contract::kKeyring.out) ==
                  "sss"
                  "a(sst)"
                  "a{st}"
                  "s",
              "Keyring reads (mode, file, sealing key), the keys, the drops by reason, then the error");

LanKeyringState Keyring(const Bus& bus) {
  constexpr const char* kUnexpected = "unexpected keyring from the service";
  LanKeyringState ring;
  Message reply;
  try {
    reply = CallMethod(
        bus, NewMethodCall(bus, contract::kRootPath, contract::kCensusInterface, contract::kKeyring.name));
  } catch (const Error& e) {
    // A service from before the keyring speaks the plain protocol.
    if (e.Name == "org.freedesktop.DBus.Error.UnknownMethod") return ring;
    throw;
  }
  // Strings read from the message point into the reply, which lives until the function returns, so
  // copying them into ring before then keeps them valid.
  sd_bus_message* m = reply.get();
  const char* mode = nullptr;
  const char* file = nullptr;
  const char* sealing = nullptr;
  Check(sd_bus_message_read(m, "sss", &mode, &file, &sealing), kUnexpected);
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sst)"), kUnexpected);
  const char* id = nullptr;
  const char* label = nullptr;
  uint64_t opened = 0;
  // A read yields 0 once the array is exhausted, which ends the loop; each element is copied
  // before the next read.
  while (Check(sd_bus_message_read(m, "(sst)", &id, &label, &opened), kUnexpected) > 0)
    ring.Keys.push_back({id, label, opened});
  Check(sd_bus_message_exit_container(m), kUnexpected);
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{st}"), kUnexpected);
  const char* reason = nullptr;
  uint64_t count = 0;
  while (Check(sd_bus_message_read(m, "{st}", &reason, &count), kUnexpected) > 0)
    ring.Dropped.emplace_back(reason, count);
  Check(sd_bus_message_exit_container(m), kUnexpected);
  const char* error = nullptr;
  Check(sd_bus_message_read(m, "s", &error), kUnexpected);
  // The whole reply is read before the mode is tested, so a malformed reply still fails when the
  // keyring is off; the off mode then discards the keys and drops already collected.
  if (std::string_view(mode) == contract::kKeyringOff) return LanKeyringState{};
  ring.Mode = mode;
  ring.File = file;
  ring.SealingKey = sealing;
  ring.Error = error;
  return ring;
}

}  // namespace vendrake
