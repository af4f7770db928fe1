#include "vendrake/connection.h"

#include <algorithm>
#include <climits>
#include <memory>
#include <utility>

#include "vendrake/limits.h"

#include "client/call.h"
#include "client/follow.h"
#include "dbus/contract.h"

namespace vendrake {

using namespace detail;

// Every member holds the follow lock: a keeper may be filing this Connection again meanwhile.
using Lock = std::lock_guard<std::recursive_mutex>;

namespace {

// A start may wait for a seat: its reply may come long after the bus's default of 25 seconds.
// Bounded by the wait asked for, else by a day (the service bounds every wait by its setting and
// answers; a service that leaves the bus ends the call at once).
uint64_t WaitingStartTimeoutUsec(std::optional<std::chrono::seconds> wait) {
  constexpr uint64_t kMarginSeconds = 30;
  constexpr uint64_t kDaySeconds = 24 * 3600;
  uint64_t seconds = wait ? static_cast<uint64_t>(std::max<int64_t>(0, wait->count())) + kMarginSeconds : kDaySeconds;
  return std::min(seconds, kDaySeconds) * 1000000;
}

}  // namespace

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

void Connection::StartNetworkValidation() { StartNetworkValidation(std::nullopt, {}); }

void Connection::StartNetworkValidation(std::optional<std::chrono::seconds> wait,
                                        const std::function<void(const WaitProgress&)>& progress) {
  // The start may wait minutes for a seat: the follow lock is not held meanwhile, so that the
  // program's other threads and the keeper go on. The call goes through this Connection's own
  // bus, which a keeper never touches.
  std::unique_lock lock(FollowMutex());
  Bus bus = bus_;
  // Without a bound of its own the plain call waits as the service's setting says.
  Message call = NewMethodCall(bus, LivePath(), contract::kConnectionInterface,
                               wait ? contract::kStartWaiting.name : contract::kStartNetworkValidation.name);
  lock.unlock();
  if (wait) {
    const auto seconds = static_cast<int32_t>(std::clamp<int64_t>(wait->count(), 0, INT32_MAX));
    Check(sd_bus_message_append(call.get(), contract::kStartWaiting.in, seconds), "cannot build a method call");
  }
  std::function<void()> everySecond;
  if (progress) {
    // A bus has one start in flight at a time: the line's entry of this bus name is this start.
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus.Raw(), &unique);
    std::string self = unique ? unique : "";
    // The first start at a machine may take its second to hear the peers: only a start that
    // takes longer than that looks at the line.
    auto seconds = std::make_shared<int>(0);
    everySecond = [bus, self, &progress, seconds] {
      if (++*seconds < 2) return;
      try {
        for (const WaitingStart& w : WaitingStarts(bus))
          if (w.Client == self) progress({w.Place, std::chrono::milliseconds(w.WaitedMs)});
      } catch (const Error&) {
        // What the line shows is for the eye; the start goes on without it.
      }
    };
  }
  CallMethod(bus, call, WaitingStartTimeoutUsec(wait), everySecond);
  lock.lock();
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
