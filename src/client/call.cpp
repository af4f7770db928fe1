/*
 * Sends method calls to the service and turns its error replies into Error exceptions that keep
 * the service's number and source. CallMethod sends the call asynchronously and processes the bus
 * itself until the reply callback has stored the reply, so a hook can run while the caller waits.
 * Error replies go through ErrorFromReply, and through ThrowErrorReply when the error is to be
 * thrown. Check turns a negative sd-bus result into an Error through ThrowSystemError.
 */
#include "client/call.h"

#include <cstring>

#include "dbus/contract.h"

namespace vendrake::detail {

namespace {

struct PendingReply {
  Message reply;
};

int OnReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // The callback takes a reference of its own, because the reply stays valid only while the
  // callback runs.
  static_cast<PendingReply*>(userdata)->reply.reset(sd_bus_message_ref(m));
  return 0;
}

struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};

}  // namespace

// sd_bus_error_set_errno maps the errno to a D-Bus error name, for example -ENOENT to a
// FileNotFound name, which becomes the Error's name.
void ThrowSystemError(int r, const std::string& what) {
  sd_bus_error e = {};  // SD_BUS_ERROR_NULL, without the C compound literal
  sd_bus_error_set_errno(&e, r);
  std::string name = e.name ? e.name : "";
  sd_bus_error_free(&e);
  throw Error(std::move(name), 0, kLibrarySource, what + ": " + std::strerror(-r));
}

int Check(int r, const char* what) {
  if (r < 0) ThrowSystemError(r, what);
  return r;
}

Message NewMethodCall(const Bus& bus, const char* path, const char* interface, const char* member) {
  sd_bus_message* m = nullptr;
  Check(sd_bus_message_new_method_call(bus.Raw(), &m, contract::kServiceName, path, interface, member),
        "cannot build a method call");
  return Message(m);
}

Message CallMethod(const Bus& bus, const Message& call) { return CallMethod(bus, call, 0, {}); }

Message CallMethod(const Bus& bus, const Message& call, uint64_t timeoutUsec,
                   const std::function<void()>& everySecond) {
  constexpr uint64_t kSecondUsec = 1000000;
  PendingReply pending;
  sd_bus_slot* raw_slot = nullptr;
  Check(sd_bus_call_async(bus.Raw(), &raw_slot, call.get(), OnReply, &pending, timeoutUsec),
        "cannot send to the bus");
  // Declared after pending, so the slot is released first and the call is cancelled before pending
  // goes away, even when a Check below throws.
  std::unique_ptr<sd_bus_slot, SlotUnref> slot(raw_slot);
  // A lost connection or a time-out also ends here: sd-bus answers the call with an error reply.
  while (!pending.reply) {
    int r = Check(sd_bus_process(bus.Raw(), nullptr), "cannot read from the bus");
    // A positive result means work was done and more may be queued, so processing continues before
    // any wait.
    if (r > 0) continue;
    if (!everySecond) {
      Check(sd_bus_wait(bus.Raw(), UINT64_MAX), "cannot wait for the bus");
    } else if (Check(sd_bus_wait(bus.Raw(), kSecondUsec), "cannot wait for the bus") == 0) {
      everySecond();
    }
  }
  if (sd_bus_message_is_method_error(pending.reply.get(), nullptr)) ThrowErrorReply(pending.reply.get());
  return std::move(pending.reply);
}

std::string GetStringProperty(const Bus& bus, const char* path, const char* interface, const char* name) {
  Message call = NewMethodCall(bus, path, "org.freedesktop.DBus.Properties", "Get");
  Check(sd_bus_message_append(call.get(), "ss", interface, name), "cannot build a method call");
  Message reply = CallMethod(bus, call);
  const char* value = nullptr;
  Check(sd_bus_message_read(reply.get(), "v", "s", &value), "unexpected reply from the service");
  return value;
}

Error ErrorFromReply(sd_bus_message* reply) {
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  std::string name = e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed";
  std::string message = e && e->message ? e->message : "";
  std::optional<int32_t> number = Error::ErrorNumberOf(name);
  // An error name without an Error number belongs to the bus, not the service, and gets number 0
  // and no source.
  if (!number) return Error(std::move(name), 0, "", std::move(message));

  // The service's body is (description, number, source); a reply without it still names the number.
  const char* description = nullptr;
  int32_t body_number = 0;
  const char* source = nullptr;
  // Rewinds the whole message to the start of its body, so the read below sees the first argument.
  sd_bus_message_rewind(reply, 1);
  if (sd_bus_message_read(reply, "sis", &description, &body_number, &source) > 0) {
    return Error(std::move(name), body_number, source, description);
  }
  // Without the (description, number, source) body, the number comes from the error's name and the
  // bus's message serves as the description.
  return Error(std::move(name), *number, "", std::move(message));
}

void ThrowErrorReply(sd_bus_message* reply) {
  Error error = ErrorFromReply(reply);
  // Only an error from the service with StartRefused's number becomes the more specific exception;
  // a bus error with the same number is thrown as a plain Error.
  if (error.FromService() && error.Number == StartRefused::kNumber)
    throw StartRefused(std::move(error.Name), std::move(error.Source), std::move(error.Description));
  throw error;
}

}  // namespace vendrake::detail
