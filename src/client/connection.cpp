#include "vendrake/connection.h"

#include <utility>

#include "client/call.h"
#include "client/names.h"

namespace vendrake {

using namespace client;

Connection::Connection(Bus bus) : bus_(std::move(bus)) {
  Message call = NewMethodCall(bus_, kRootPath, kServerInterface, "CreateObject");
  Check(sd_bus_message_append(call.get(), "s", kConnectionProgID), "cannot build a method call");
  Message reply = CallMethod(bus_, call);
  const char* path = nullptr;
  Check(sd_bus_message_read(reply.get(), "o", &path), "unexpected reply from the service");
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
  Message call = NewMethodCall(bus_, LivePath(), kConnectionInterface, "Initialize");
  std::string name(appName);
  Check(sd_bus_message_append(call.get(), "s", name.c_str()), "cannot build a method call");
  CallMethod(bus_, call);
}

void Connection::StartNetworkValidation() {
  CallMethod(bus_, NewMethodCall(bus_, LivePath(), kConnectionInterface, "StartNetworkValidation"));
}

void Connection::Terminate() {
  CallMethod(bus_, NewMethodCall(bus_, LivePath(), kConnectionInterface, "Terminate"));
}

std::string Connection::LicenseApplicationName() const {
  return GetStringProperty(bus_, LivePath(), kConnectionInterface, "LicenseApplicationName");
}

void Connection::Release() {
  if (path_.empty()) return;
  std::string path = std::exchange(path_, {});
  CallMethod(bus_, NewMethodCall(bus_, path.c_str(), kObjectInterface, "Release"));
}

}  // namespace vendrake
