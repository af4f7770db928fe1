// Method calls on the service that keep the whole error reply: sd_bus_call hands back only the
// error's name and message, while the service puts its Number and Source into the reply's body.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "vendrake/bus.h"
#include "vendrake/error.h"

namespace vendrake::detail {

struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// A method call to the service, ready for its arguments to be appended.
Message NewMethodCall(const Bus& bus, const char* path, const char* interface, const char* member);

// Sends the call and serves the bus until its reply arrives; an error reply is thrown as Error.
Message CallMethod(const Bus& bus, const Message& call);
// The same with the call's own time-out (microseconds; 0: the bus's default of 25 seconds), and
// a hook run about once a second while the reply is awaited (it may make calls of its own).
Message CallMethod(const Bus& bus, const Message& call, uint64_t timeoutUsec,
                   const std::function<void()>& everySecond);

// Reads a string property of an object of the service.
std::string GetStringProperty(const Bus& bus, const char* path, const char* interface, const char* name);

// The Error for an error reply of the bus or the service.
Error ErrorFromReply(sd_bus_message* reply);
// Throws the error of an error reply: StartRefused for a refused start, else ErrorFromReply's.
[[noreturn]] void ThrowErrorReply(sd_bus_message* reply);

// Source of the errors that arise in this library rather than on the bus or in the service.
inline constexpr const char* kLibrarySource = "vendrake-client";

// The Error for a failed sd-bus operation (r is a negative errno), described by what was done.
[[noreturn]] void ThrowSystemError(int r, const std::string& what);

// Throws ThrowSystemError when r is negative; returns r.
int Check(int r, const char* what);

}  // namespace vendrake::detail
