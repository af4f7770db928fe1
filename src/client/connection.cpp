#include "vendrake/connection.h"

#include <utility>

#include "client/call.h"
#include "dbus/contract.h"

namespace vendrake {

using namespace detail;

Connection::Connection(Bus bus) : bus_(std::move(bus)) {
  Message call = NewMethodCall(bus_, contract::kRootPath, contract::kServerInterface, contract::kCreateObject.name);
  Check(sd_bus_message_append(call.get(), contract::kCreateObject.in, contract::kConnectionProgId),
        "cannot build a method call");
  Message reply = CallMethod(bus_, call);
  const char* path = nullptr;
  Check(sd_bus_message_read(reply.get(), contract::kCreateObject.out, &path), "unexpected reply from the service");
  path_ = path;
}

Connection::~Connection() {
  try {
    Release();
  } catch (const Error&) {
    // The object goes anyway when this process leaves the bus.
  }
}

Connection::Connection(Connection&& other) noexcept
    : bus_(other.bus_), path_(std::exchange(other.path_, {})) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    try {
      Release();
    } catch (const Error&) {
    }
    bus_ = other.bus_;
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

const char* Connection::LivePath() const {
  if (path_.empty()) {
    throw Error("org.freedesktop.DBus.Error.UnknownObject", 0, kLibrarySource,
                "the Connection object has been released");
  }
  return path_.c_str();
}

void Connection::Initialize(std::string_view appName) {
  Message call = NewMethodCall(bus_, LivePath(), contract::kConnectionInterface, contract::kInitialize.name);
  std::string name(appName);
  Check(sd_bus_message_append(call.get(), contract::kInitialize.in, name.c_str()), "cannot build a method call");
  CallMethod(bus_, call);
}

void Connection::StartNetworkValidation() {
  CallMethod(bus_, NewMethodCall(bus_, LivePath(), contract::kConnectionInterface,
                                 contract::kStartNetworkValidation.name));
}

void Connection::Terminate() {
  CallMethod(bus_, NewMethodCall(bus_, LivePath(), contract::kConnectionInterface, contract::kTerminate.name));
}

std::string Connection::LicenseApplicationName() const {
  return GetStringProperty(bus_, LivePath(), contract::kConnectionInterface, contract::kLicenseApplicationName.name);
}

void Connection::Release() {
  if (path_.empty()) return;
  std::string path = std::exchange(path_, {});
  CallMethod(bus_, NewMethodCall(bus_, path.c_str(), contract::kObjectInterface, contract::kRelease.name));
}

}  // namespace vendrake
