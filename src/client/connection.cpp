#include "vendrake/connection.h"

#include <utility>

#include "client/call.h"
#include "client/follow.h"
#include "dbus/contract.h"

namespace vendrake {

using namespace detail;

// Every member holds the follow lock: a keeper may be filing this Connection again meanwhile.
using Lock = std::lock_guard<std::recursive_mutex>;

Connection::Connection(Bus bus) : bus_(std::move(bus)) {
  Lock lock(FollowMutex());
  Message call =
      NewMethodCall(bus_, contract::kRootPath, contract::kServerInterface, contract::kCreateObject.name);
  Check(sd_bus_message_append(call.get(), contract::kCreateObject.in, contract::kConnectionProgId),
        "cannot build a method call");
  Message reply = CallMethod(bus_, call);
  const char* path = nullptr;
  Check(sd_bus_message_read(reply.get(), contract::kCreateObject.out, &path), "unexpected reply from the service");
  path_ = path;
  const char* owner = sd_bus_message_get_sender(reply.get());
  Follow(this, bus_, owner ? owner : "");
}

Connection::~Connection() {
  try {
    Release();
  } catch (const Error&) {
    // The object goes anyway when this process leaves the bus.
  }
}

Connection::Connection(Connection&& other) noexcept : bus_(other.bus_) {
  Lock lock(FollowMutex());
  bus_ = other.bus_;
  path_ = std::exchange(other.path_, {});
  Moved(&other, this);
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    try {
      Release();
    } catch (const Error&) {
    }
    Lock lock(FollowMutex());
    bus_ = other.bus_;
    path_ = std::exchange(other.path_, {});
    Moved(&other, this);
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
  Lock lock(FollowMutex());
  Message call = NewMethodCall(bus_, LivePath(), contract::kConnectionInterface, contract::kInitialize.name);
  std::string name(appName);
  Check(sd_bus_message_append(call.get(), contract::kInitialize.in, name.c_str()), "cannot build a method call");
  CallMethod(bus_, call);
  NoteLoggedOn(this, name);
}

void Connection::StartNetworkValidation() {
  Lock lock(FollowMutex());
  CallMethod(bus_, NewMethodCall(bus_, LivePath(), contract::kConnectionInterface,
                                 contract::kStartNetworkValidation.name));
  NoteStarted(this, true);
}

void Connection::Terminate() {
  Lock lock(FollowMutex());
  // Ended whatever the reply: the service ends the instance, or has already lost it.
  NoteStarted(this, false);
  CallMethod(bus_,
             NewMethodCall(bus_, LivePath(), contract::kConnectionInterface, contract::kTerminate.name));
}

void Connection::RunsProcess(uint32_t pid) {
  Lock lock(FollowMutex());
  Message call = NewMethodCall(bus_, LivePath(), contract::kConnectionInterface, contract::kRunsProcess.name);
  Check(sd_bus_message_append(call.get(), contract::kRunsProcess.in, pid), "cannot build a method call");
  CallMethod(bus_, call);
  NoteProcess(this, pid);
}

std::string Connection::LicenseApplicationName() const {
  Lock lock(FollowMutex());
  return GetStringProperty(bus_, LivePath(), contract::kConnectionInterface,
                           contract::kLicenseApplicationName.name);
}

void Connection::Release() {
  Lock lock(FollowMutex());
  Unfollow(this);
  if (path_.empty()) return;
  std::string path = std::exchange(path_, {});
  CallMethod(bus_, NewMethodCall(bus_, path.c_str(), contract::kObjectInterface, contract::kRelease.name));
}

}  // namespace vendrake
