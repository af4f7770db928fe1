/*
 * Serves the service's D-Bus interfaces on a test bus from a thread of its own, answering each
 * method with fixed values or with data the test has set, and recording each method call, though
 * not property reads, for the test to inspect. The constructor starts that thread in Serve, which
 * connects to the given address, registers the root object's three interfaces, owns the service
 * name and only then reports ready; construction throws if any of these steps failed. The handlers
 * run on the service thread and reach FakeService's members through FakeServiceAccess, taking
 * mutex_ around everything test threads also touch through FailNext, SetCensus and the other
 * setters. CreateObject registers a per-caller object whose Release removes it on a later pass of
 * the loop, and RunOnServiceThread queues work that the loop runs between dispatches after an
 * eventfd wakes it. The destructor sets stop_, wakes the loop and joins the thread.
 */
#include "fake_service.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "dbus/contract.h"

namespace vendrake::test {

namespace {
using namespace contract;
}  // namespace

// Owns the connection and the slots of the root object's interfaces; the destructor unrefs those
// slots before the connection is flushed and closed.
struct FakeService::Bus {
  sd_bus* bus = nullptr;
  std::vector<sd_bus_slot*> root_slots;
  ~Bus() {
    for (sd_bus_slot* s : root_slots) sd_bus_slot_unref(s);
    sd_bus_flush_close_unref(bus);
  }
};

// One per CreateObject call, owned by objects_ under its path; destroying it unrefs both slots,
// which takes its two interfaces off the bus.
struct FakeService::Object {
  FakeService* service = nullptr;
  std::string path;
  std::string app;
  // Set by Release at once, so LiveObjects stops counting the object before the queued erase
  // actually destroys it.
  bool released = false;
  sd_bus_slot* connection_slot = nullptr;
  sd_bus_slot* object_slot = nullptr;
  ~Object() {
    sd_bus_slot_unref(connection_slot);
    sd_bus_slot_unref(object_slot);
  }
};

struct FakeServiceAccess {
  // Replies with the service's error form: name E + eight hex digits, body (description, number, source).
  static int ReplyError(sd_bus_message* call, const ServiceError& e) {
    // The name is the prefix followed by the number as eight upper-case hex digits; for example,
    // 255 gives "000000FF" after the prefix.
    char name[64];
    std::snprintf(name, sizeof name, "%s%08X", kErrorPrefix, static_cast<unsigned>(e.number));
    sd_bus_error error = {};
    error.name = name;
    error.message = e.description.c_str();
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_error(call, &reply, &error);  // appends the description
    // After the description, the body carries the number as an int and the source as a string, so
    // it reads (s, i, s).
    sd_bus_message_append(reply, "is", e.number, e.source.c_str());
    // A null bus sends on the bus the call came from; returning 1 tells sd-bus that the call has
    // been answered.
    sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return 1;
  }

  // Records the call; true (and the error sent) when the test asked this member to fail.
  static bool Fails(FakeService* s, sd_bus_message* call, const std::string& member, const std::string& arg,
                    int* result) {
    // The call is recorded before the failure table is checked, so a call made to fail still
    // appears in Calls(); for example, a call with an argument is recorded as "Initialize Calc".
    s->Record(arg.empty() ? member : member + " " + arg);
    ServiceError error;
    {
      std::lock_guard lock(s->mutex_);
      // The table holds one error per member and erases it when used, so each FailNext fails
      // exactly one later call, and a second FailNext made before that call replaces the first.
      auto it = s->failures_.find(member);
      if (it == s->failures_.end()) return false;
      error = it->second;
      s->failures_.erase(it);
    }
    *result = ReplyError(call, error);
    return true;
  }

  static int CreateObject(sd_bus_message* m, void* userdata, sd_bus_error*);
  // Keeps the name it is given, which the AppName property then reports for this object.
  static int Initialize(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* o = static_cast<FakeService::Object*>(userdata);
    const char* name = nullptr;
    sd_bus_message_read(m, "s", &name);
    int r;
    if (Fails(o->service, m, kInitialize.name, name, &r)) return r;
    o->app = name;
    return sd_bus_reply_method_return(m, "");
  }
  static int Plain(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* o = static_cast<FakeService::Object*>(userdata);
    int r;
    // Several members share this handler; the member name is read from the message, so a failure
    // set for any one of them fails only that member.
    if (Fails(o->service, m, sd_bus_message_get_member(m), "", &r)) return r;
    return sd_bus_reply_method_return(m, "");
  }
  // A refile is recorded with its start time and kept.
  static int Refile(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* o = static_cast<FakeService::Object*>(userdata);
    int64_t started = 0;
    sd_bus_message_read(m, "x", &started);
    int r;
    if (Fails(o->service, m, kRefile.name, std::to_string(started), &r)) return r;
    // The answer is kRefile.out with the value 1.
    return sd_bus_reply_method_return(m, kRefile.out, 1);
  }
  static int RunsProcess(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* o = static_cast<FakeService::Object*>(userdata);
    uint32_t pid = 0;
    sd_bus_message_read(m, "u", &pid);
    int r;
    // The pid is recorded in decimal after the member name.
    if (Fails(o->service, m, kRunsProcess.name, std::to_string(pid), &r)) return r;
    return sd_bus_reply_method_return(m, "");
  }
  static int Release(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* o = static_cast<FakeService::Object*>(userdata);
    FakeService* s = o->service;
    int r;
    if (Fails(s, m, kRelease.name, "", &r)) return r;
    // The object's slots go after this call has been dispatched, not from inside it.
    {
      std::lock_guard lock(s->mutex_);
      o->released = true;
      // The task captures the path by value; the erase destroys the Object and so unregisters it,
      // and that happens only after sd_bus_process has returned, once this handler is finished.
      s->tasks_.push_back([s, path = o->path] {
        std::lock_guard inner(s->mutex_);
        s->objects_.erase(path);
      });
    }
    return sd_bus_reply_method_return(m, "");
  }
  // The property getter returns the name stored by Initialize, which is empty until Initialize has
  // been called.
  static int AppName(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                     sd_bus_error*) {
    return sd_bus_message_append(reply, "s", static_cast<FakeService::Object*>(userdata)->app.c_str());
  }
  static int Version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                     sd_bus_error*) {
    // A fixed version, the one the policy test compares against.
    return sd_bus_message_append(reply, "s", "3.61.02");
  }
  static int Identify(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*,
                      sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "42042");
  }
  static int Snapshot(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int Limits(sd_bus_message* m, void* userdata, sd_bus_error*);
  static int Sites(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    // The root object's handlers get the FakeService as userdata, while the per-object handlers
    // get the Object.
    auto* s = static_cast<FakeService*>(userdata);
    int r;
    if (Fails(s, m, kSites.name, "", &r)) return r;
    std::optional<SiteLinkState> sites;
    {
      std::lock_guard lock(s->mutex_);
      sites = s->sites_;
    }
    // Without SetSites the call is answered with UnknownMethod, as though the service had no such
    // member.
    if (!sites) return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method Sites");
    // An unconfigured state is reported as kSitesOff, and its other fields are sent as they are.
    const std::string state = sites->Configured() ? sites->State : kSitesOff;
    return sd_bus_reply_method_return(m, kSites.out, state.c_str(), sites->Site.c_str(),
                                      sites->Broker.c_str(), sites->Error.c_str(), sites->StateMilliseconds,
                                      sites->RetryInMilliseconds, sites->RemoteMachines, sites->StaleMachines,
                                      sites->StaleForMilliseconds);
  }
  static int Keyring(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    auto* s = static_cast<FakeService*>(userdata);
    int r;
    if (Fails(s, m, kKeyring.name, "", &r)) return r;
    std::optional<LanKeyringState> ring;
    {
      std::lock_guard lock(s->mutex_);
      ring = s->keyring_;
    }
    if (!ring) return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method Keyring");
    // The reply is laid out as three strings, an array of (id, label, opened) structs, a
    // dictionary of drop reasons to counts, and an error string.
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    const std::string mode = ring->Configured() ? ring->Mode : kKeyringOff;
    sd_bus_message_append(reply, "sss", mode.c_str(), ring->File.c_str(), ring->SealingKey.c_str());
    sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(sst)");
    for (const LanKeyringState::Key& k : ring->Keys)
      sd_bus_message_append(reply, "(sst)", k.Id.c_str(), k.Label.c_str(), k.Opened);
    sd_bus_message_close_container(reply);
    sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "{st}");
    for (const auto& [reason, count] : ring->Dropped)
      sd_bus_message_append(reply, "{st}", reason.c_str(), count);
    sd_bus_message_close_container(reply);
    sd_bus_message_append(reply, "s", ring->Error.c_str());
    r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
  }
  // No start waits for a seat.
  static int Line(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<FakeService*>(userdata);
    int r;
    if (Fails(s, m, kLine.name, "", &r)) return r;
    // The reply carries a count of 0.
    return sd_bus_reply_method_return(m, kLine.out, 0);
  }
  // No setting waits for a start.
  static int PendingSettings(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<FakeService*>(userdata);
    int r;
    if (Fails(s, m, kPendingSettings.name, "", &r)) return r;
    // Both values in the reply are 0.
    return sd_bus_reply_method_return(m, kPendingSettings.out, 0, 0);
  }
  static int Metrics(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* s = static_cast<FakeService*>(userdata);
    int r;
    if (Fails(s, m, kMetrics.name, "", &r)) return r;
    std::string text;
    {
      std::lock_guard lock(s->mutex_);
      text = s->metrics_;
    }
    // The text is copied under the lock and sent outside it.
    return sd_bus_reply_method_return(m, kMetrics.out, text.c_str());
  }
};

namespace {

// The members as the contract names them; tests/dbus checks these tables against its files.
#define VENDRAKE_FAKE_METHOD(m, handler) SD_BUS_METHOD(m.name, m.in, m.out, handler, SD_BUS_VTABLE_UNPRIVILEGED)

// The server, public and census tables are registered on the root path in Serve with the
// FakeService as userdata; the connection and object tables are registered for each CreateObject
// with its Object as userdata.
const sd_bus_vtable kServerTable[] = {
    SD_BUS_VTABLE_START(0), VENDRAKE_FAKE_METHOD(kCreateObject, FakeServiceAccess::CreateObject),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kPublicTable[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY(kGetVersion.name, kGetVersion.type, FakeServiceAccess::Version, 0, 0),
    SD_BUS_PROPERTY(kIdentify.name, kIdentify.type, FakeServiceAccess::Identify, 0, 0), SD_BUS_VTABLE_END};
const sd_bus_vtable kCensusTable[] = {
    SD_BUS_VTABLE_START(0),
    VENDRAKE_FAKE_METHOD(kSnapshot, FakeServiceAccess::Snapshot),
    VENDRAKE_FAKE_METHOD(kLimits, FakeServiceAccess::Limits),
    VENDRAKE_FAKE_METHOD(kMetrics, FakeServiceAccess::Metrics),
    VENDRAKE_FAKE_METHOD(kSites, FakeServiceAccess::Sites),
    VENDRAKE_FAKE_METHOD(kKeyring, FakeServiceAccess::Keyring),
    VENDRAKE_FAKE_METHOD(kPendingSettings, FakeServiceAccess::PendingSettings),
    VENDRAKE_FAKE_METHOD(kLine, FakeServiceAccess::Line),
    SD_BUS_SIGNAL(kChanged.name, kChanged.args, 0),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kConnectionTable[] = {
    SD_BUS_VTABLE_START(0),
    VENDRAKE_FAKE_METHOD(kInitialize, FakeServiceAccess::Initialize),
    VENDRAKE_FAKE_METHOD(kStartNetworkValidation, FakeServiceAccess::Plain),
    VENDRAKE_FAKE_METHOD(kStartWaiting, FakeServiceAccess::Plain),
    VENDRAKE_FAKE_METHOD(kTerminate, FakeServiceAccess::Plain),
    VENDRAKE_FAKE_METHOD(kRefile, FakeServiceAccess::Refile),
    VENDRAKE_FAKE_METHOD(kRunsProcess, FakeServiceAccess::RunsProcess),
    SD_BUS_PROPERTY(kLicenseApplicationName.name, kLicenseApplicationName.type, FakeServiceAccess::AppName, 0, 0),
    SD_BUS_VTABLE_END};
const sd_bus_vtable kObjectTable[] = {
    SD_BUS_VTABLE_START(0), VENDRAKE_FAKE_METHOD(kRelease, FakeServiceAccess::Release), SD_BUS_VTABLE_END};

#undef VENDRAKE_FAKE_METHOD

}  // namespace

// Each created object gets a fresh path made of the prefix and a counter that only ever increases,
// so a path is never reused within one service and the entry in the map is never overwritten.
int FakeServiceAccess::CreateObject(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<FakeService*>(userdata);
  const char* progid = nullptr;
  sd_bus_message_read(m, "s", &progid);
  int r;
  if (Fails(s, m, kCreateObject.name, progid, &r)) return r;
  auto object = std::make_unique<FakeService::Object>();
  object->service = s;
  sd_bus* bus = sd_bus_message_get_bus(m);
  {
    std::lock_guard lock(s->mutex_);
    object->path = kConnectionPathPrefix + std::to_string(s->next_object_++);
  }
  // object.get() stays valid as userdata after the move into objects_, because moving the
  // unique_ptr leaves the Object where it is.
  sd_bus_add_object_vtable(bus, &object->connection_slot, object->path.c_str(), kConnectionInterface,
                           kConnectionTable, object.get());
  sd_bus_add_object_vtable(bus, &object->object_slot, object->path.c_str(), kObjectInterface, kObjectTable,
                           object.get());
  std::string path = object->path;
  {
    std::lock_guard lock(s->mutex_);
    s->objects_[path] = std::move(object);
  }
  return sd_bus_reply_method_return(m, "o", path.c_str());
}

// Snapshot records its call but never consults the failure table, so FailNext has no effect on it.
int FakeServiceAccess::Snapshot(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* s = static_cast<FakeService*>(userdata);
  s->Record("Snapshot");
  CensusSnapshot census;
  std::vector<std::pair<std::string, int64_t>> extra;
  {
    std::lock_guard lock(s->mutex_);
    census = s->census_;
    extra = s->extra_counters_;
  }
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  // The body is an array of (name, net count, array of (address, count)), then the local address,
  // running flag and countdown, then a dictionary of counters.
  sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(sia(si))");
  for (const ApplicationCount& app : census.Applications) {
    sd_bus_message_open_container(reply, SD_BUS_TYPE_STRUCT, "sia(si)");
    sd_bus_message_append(reply, "si", app.Name.c_str(), app.NetCount);
    sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(si)");
    for (const MachineCount& machine : app.Machines) {
      sd_bus_message_append(reply, "(si)", machine.IPAddress.c_str(), machine.AppCount);
    }
    sd_bus_message_close_container(reply);
    sd_bus_message_close_container(reply);
  }
  sd_bus_message_close_container(reply);
  // The b code reads an int, so the bool is passed as 1 or 0.
  sd_bus_message_append(reply, "sbi", census.LocalAddress.c_str(), census.Running ? 1 : 0,
                        census.RequestCountdown);
  const MessageCounters& c = census.Counters;
  sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "{sx}");
  // The six standard counters come first in a fixed order, followed by the extra counters in the
  // order SetCensus gave them.
  sd_bus_message_append(reply, "{sx}{sx}{sx}{sx}{sx}{sx}", kAppReqSent, c.AppReqSent, kAppReqAnswered,
                        c.AppReqAnswered, kAppInfSent, c.AppInfSent, kAppReqReceived, c.AppReqReceived,
                        kAppResReceived, c.AppResReceived, kAppInfReceived, c.AppInfReceived);
  for (const auto& [name, value] : extra) sd_bus_message_append(reply, "{sx}", name.c_str(), value);
  sd_bus_message_close_container(reply);
  int r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  // A send error is passed back to sd-bus; otherwise 1 marks the call as answered.
  return r < 0 ? r : 1;
}

int FakeServiceAccess::Limits(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* s = static_cast<FakeService*>(userdata);
  int r;
  if (Fails(s, m, kLimits.name, "", &r)) return r;
  std::optional<CensusLimits> limits;
  {
    std::lock_guard lock(s->mutex_);
    limits = s->limits_;
  }
  // Without SetLimits, Limits answers UnknownMethod.
  if (!limits) return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "Unknown method Limits");
  sd_bus_message* reply = nullptr;
  sd_bus_message_new_method_return(m, &reply);
  sd_bus_message_append(reply, "s", limits->Action.c_str());
  sd_bus_message_open_container(reply, SD_BUS_TYPE_ARRAY, "(sibttd)");
  for (const ApplicationLimit& l : limits->Applications) {
    // An absent cap is sent as -1.
    sd_bus_message_append(reply, "(sibttd)", l.Name.c_str(), l.Cap.value_or(-1), l.Overdraft ? 1 : 0,
                          l.RefusedStarts, l.Overdrafts, l.OverdraftSeconds);
  }
  sd_bus_message_close_container(reply);
  r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r < 0 ? r : 1;
}

FakeService::FakeService(const std::string& busAddress) {
  // The eventfd is non-blocking, so the loop's drain read never blocks when nothing has been
  // written.
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this, busAddress] { Serve(busAddress); });
  std::unique_lock lock(mutex_);
  // Serve sets ready_ both on success and on failure, so this wait always ends once Serve has
  // reached either outcome.
  cv_.wait(lock, [this] { return ready_; });
  if (!start_error_.empty()) {
    // On failure Serve has already returned; a constructor that throws gets no destructor, so the
    // thread is joined and the fd closed here.
    lock.unlock();
    thread_.join();
    close(wake_fd_);
    throw std::runtime_error(start_error_);
  }
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    // stop_ is set under the lock, and the loop checks it under the same lock after each round of
    // dispatching.
    stop_ = true;
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  thread_.join();
  // The fd is closed only after the join, so the thread never polls a closed descriptor.
  close(wake_fd_);
}

void FakeService::Serve(const std::string& busAddress) {
  // The connection is kept local until setup succeeds; on any failure it is destroyed when Serve
  // returns.
  auto bus = std::make_unique<Bus>();
  auto fail = [&](const char* what) {
    std::lock_guard lock(mutex_);
    start_error_ = what;
    ready_ = true;
    cv_.notify_all();
  };
  // Acting as a bus client makes sd_bus_start perform the Hello exchange with the bus.
  if (sd_bus_new(&bus->bus) < 0 || sd_bus_set_address(bus->bus, busAddress.c_str()) < 0 ||
      sd_bus_set_bus_client(bus->bus, 1) < 0 || sd_bus_start(bus->bus) < 0) {
    return fail("the fake service cannot connect to the test bus");
  }
  struct Part {
    const char* interface;
    const sd_bus_vtable* vtable;
  };
  for (Part p : {Part{kServerInterface, kServerTable}, Part{kPublicInterface, kPublicTable},
                 Part{kCensusInterface, kCensusTable}}) {
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(bus->bus, &slot, kRootPath, p.interface, p.vtable, this) < 0) {
      return fail("the fake service cannot register its objects");
    }
    bus->root_slots.push_back(slot);
  }
  // Flags of 0 request the name without queueing or replacement; for example, a bus policy that
  // denies the name makes this step fail.
  if (sd_bus_request_name(bus->bus, kServiceName, 0) < 0) return fail("the fake service cannot own its name");
  {
    std::lock_guard lock(mutex_);
    // bus_ is published under the lock together with ready_, so the constructor returns only after
    // bus_ is set.
    bus_ = std::move(bus);
    ready_ = true;
  }
  cv_.notify_all();

  sd_bus* b = bus_->bus;
  for (;;) {
    // Dispatches every pending message until nothing more is queued.
    while (sd_bus_process(b, nullptr) > 0) {
    }
    std::vector<std::function<void()>> tasks;
    {
      std::lock_guard lock(mutex_);
      if (stop_) break;
      // The queued tasks are swapped out and run without the lock, because they take mutex_
      // themselves.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    // After running tasks the loop skips the sleep, since a task may have left work on the bus.
    if (!tasks.empty()) continue;
    // Sleep until the bus or the test has something for us.
    uint64_t until = 0;
    int timeout = -1;
    // until is a CLOCK_MONOTONIC time in microseconds, and it is rounded up to whole milliseconds
    // for poll; for example, 2,500 µs ahead gives (2500 + 999) / 1000 = 3 ms.
    if (sd_bus_get_timeout(b, &until) > 0 && until != UINT64_MAX) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
      timeout = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
    }
    struct pollfd fds[2] = {{sd_bus_get_fd(b), static_cast<short>(sd_bus_get_events(b)), 0},
                            {wake_fd_, POLLIN, 0}};
    // Wakes when the bus has traffic, when a test writes to the eventfd, or when the bus timeout
    // runs out.
    poll(fds, 2, timeout);
    uint64_t drained;
    (void)!read(wake_fd_, &drained, sizeof drained);
  }
  std::lock_guard lock(mutex_);
  // Objects are cleared before bus_ is reset, so their slots are unrefed while the connection
  // still exists.
  objects_.clear();
  bus_.reset();
}

// Blocks the caller until the task has run on the service thread, so it must be called from
// another thread; called from the service thread, the loop could never run the task.
void FakeService::RunOnServiceThread(std::function<void()> task) {
  bool done = false;
  {
    std::lock_guard lock(mutex_);
    // done lives on the caller's stack, which stays alive because the caller waits for it below.
    tasks_.push_back([&, task] {
      task();
      std::lock_guard inner(mutex_);
      done = true;
      cv_.notify_all();
    });
  }
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  std::unique_lock lock(mutex_);
  // cv_ is shared with other notifications, and the predicate keeps the wait going until this
  // particular task is done.
  cv_.wait(lock, [&] { return done; });
}

// Notifies cv_ so that WaitForCalls rechecks the count.
void FakeService::Record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  cv_.notify_all();
}

std::vector<std::string> FakeService::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Waits with no timeout until at least count calls have been recorded.
void FakeService::WaitForCalls(size_t count) const {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return calls_.size() >= count; });
}

size_t FakeService::LiveObjects() const {
  std::lock_guard lock(mutex_);
  size_t live = 0;
  // Objects that have been released but not yet erased are not counted.
  for (const auto& [path, object] : objects_) live += object->released ? 0 : 1;
  return live;
}

void FakeService::FailNext(const std::string& member, ServiceError error) {
  std::lock_guard lock(mutex_);
  // Only the next call of this member fails, after which the entry is gone.
  failures_[member] = std::move(error);
}

// Applies to the next Snapshot, with the extra counters sent after the standard ones.
void FakeService::SetCensus(CensusSnapshot census, std::vector<std::pair<std::string, int64_t>> extraCounters) {
  std::lock_guard lock(mutex_);
  census_ = std::move(census);
  extra_counters_ = std::move(extraCounters);
}

// nullopt makes Limits answer UnknownMethod.
void FakeService::SetLimits(std::optional<CensusLimits> limits) {
  std::lock_guard lock(mutex_);
  limits_ = std::move(limits);
}

void FakeService::SetSites(std::optional<SiteLinkState> sites) {
  std::lock_guard lock(mutex_);
  sites_ = std::move(sites);
}

void FakeService::SetKeyring(std::optional<LanKeyringState> keyring) {
  std::lock_guard lock(mutex_);
  keyring_ = std::move(keyring);
}

void FakeService::SetMetrics(std::string text) {
  std::lock_guard lock(mutex_);
  metrics_ = std::move(text);
}

void FakeService::EmitChanged(int times) {
  // The signals are emitted from the service thread because sd-bus connections are not
  // thread-safe; flushing sends them before the caller is released.
  RunOnServiceThread([this, times] {
    for (int i = 0; i < times; ++i) {
      sd_bus_emit_signal(bus_->bus, kRootPath, kCensusInterface, kChanged.name, kChanged.args);
    }
    sd_bus_flush(bus_->bus);
  });
}

void FakeService::ReleaseName() {
  // Drops the service name, which the bus sees as the service leaving while the fake keeps
  // running; AcquireName below requests it again.
  RunOnServiceThread([this] { sd_bus_release_name(bus_->bus, kServiceName); });
}

void FakeService::AcquireName() {
  RunOnServiceThread([this] { sd_bus_request_name(bus_->bus, kServiceName, 0); });
}

}  // namespace vendrake::test
