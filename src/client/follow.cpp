#include "client/follow.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "client/call.h"
#include "dbus/contract.h"
#include "vendrake/connection.h"
#include "vendrake/restart.h"

namespace vendrake {
namespace detail {
namespace {

struct Keeper;

// What the library knows of one Connection beyond its object.
struct Followed {
  Keeper* keeper = nullptr;
  std::string owner;                       // the service's unique name that made its object
  std::optional<std::string> application;  // logged on under this name
  bool started = false;
  int64_t startedAtMs = 0;  // UTC ms of its start, for the service's history
  uint32_t process = 0;     // the child process it stands for, when it was told
};

// One per bus reached: its own connection, its thread, and the service's owner it heard last.
struct Keeper {
  BusOrigin origin;
  std::optional<Bus> bus;
  sd_bus_slot* match = nullptr;
  std::optional<std::string> newOwner;  // heard, not yet acted on
  int wake = -1;
  bool dead = false;  // its connection is gone: no more refiles on this bus
};

// Never destroyed: the keepers' threads may run until the process ends.
struct Globals {
  std::recursive_mutex mutex;
  std::map<sd_bus*, BusOrigin> origins;
  std::map<Connection*, Followed> followed;
  std::vector<Keeper*> keepers;
  std::function<void(const Refiled&)> handler;
  bool on = true;
};

Globals& G() {
  static Globals* globals = new Globals;
  return *globals;
}

bool SameOrigin(const BusOrigin& a, const BusOrigin& b) { return a.kind == b.kind && a.address == b.address; }

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Bus Open(const BusOrigin& origin) {
  switch (origin.kind) {
    case BusOrigin::Kind::kSystem:
      return Bus::System();
    case BusOrigin::Kind::kAddress:
      return Bus::AtAddress(origin.address);
    case BusOrigin::Kind::kSession:
      break;
  }
  return Bus::Session();
}

// NameOwnerChanged of the service's name: a new owner is a new run of the service.
int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* keeper = static_cast<Keeper*>(userdata);
  const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0) return 0;
  if (std::strcmp(name, contract::kServiceName) != 0 || *newOwner == '\0') return 0;
  keeper->newOwner = newOwner;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(keeper->wake, &one, sizeof one);
  return 0;
}

std::string ReadPath(const Message& reply) {
  const char* path = nullptr;
  Check(sd_bus_message_read(reply.get(), contract::kCreateObject.out, &path),
        "unexpected reply from the service");
  return path;
}

void CallPlain(const Bus& bus, const std::string& path, const char* member) {
  CallMethod(bus, NewMethodCall(bus, path.c_str(), contract::kConnectionInterface, member));
}

// Files one Connection again on the keeper's connection. Holding the mutex.
Refiled RefileOne(Keeper& keeper, Connection& connection, Followed& f) {
  Refiled told;
  told.Application = f.application.value_or("");
  told.OldPath = ConnectionAccess::Path(connection);
  const Bus& bus = *keeper.bus;
  try {
    Message create =
        NewMethodCall(bus, contract::kRootPath, contract::kServerInterface, contract::kCreateObject.name);
    Check(sd_bus_message_append(create.get(), contract::kCreateObject.in, contract::kConnectionProgId),
          "cannot build a method call");
    Message reply = CallMethod(bus, create);
    std::string path = ReadPath(reply);
    const char* sender = sd_bus_message_get_sender(reply.get());
    f.owner = sender ? sender : "";
    ConnectionAccess::Rebind(connection, bus, path);
    told.NewPath = path;
    told.Result = Refiled::Outcome::kLoggedOn;
    if (!f.application) return told;

    Message logon =
        NewMethodCall(bus, path.c_str(), contract::kConnectionInterface, contract::kInitialize.name);
    Check(sd_bus_message_append(logon.get(), contract::kInitialize.in, f.application->c_str()),
          "cannot build a method call");
    CallMethod(bus, logon);
    if (f.process != 0) {
      // Before the start, so that the history takes the instance for the one it was.
      try {
        Message runs = NewMethodCall(bus, path.c_str(), contract::kConnectionInterface, contract::kRunsProcess.name);
        Check(sd_bus_message_append(runs.get(), contract::kRunsProcess.in, f.process), "cannot build a method call");
        CallMethod(bus, runs);
      } catch (const Error&) {
        // The process has ended, or the service does not know the call: the instance is filed anyway.
      }
    }
    if (!f.started) return told;

    try {
      try {
        Message refile =
            NewMethodCall(bus, path.c_str(), contract::kConnectionInterface, contract::kRefile.name);
        Check(sd_bus_message_append(refile.get(), contract::kRefile.in, f.startedAtMs),
              "cannot build a method call");
        Message kept = CallMethod(bus, refile);
        int yes = 0;
        Check(sd_bus_message_read(kept.get(), contract::kRefile.out, &yes),
              "unexpected reply from the service");
        told.Result = yes ? Refiled::Outcome::kKept : Refiled::Outcome::kStartedAnew;
      } catch (const Error& e) {
        // A service from before refiles takes it as the start it can make.
        if (e.Name != "org.freedesktop.DBus.Error.UnknownMethod") throw;
        CallPlain(bus, path, contract::kStartNetworkValidation.name);
        told.Result = Refiled::Outcome::kStartedAnew;
      }
      if (told.Result == Refiled::Outcome::kStartedAnew) f.startedAtMs = NowMs();
    } catch (const StartRefused& refused) {
      f.started = false;
      told.Result = Refiled::Outcome::kRefused;
      told.Error = refused.Description;
    }
  } catch (const Error& e) {
    told.Result = Refiled::Outcome::kFailed;
    told.Error = e.Description.empty() ? e.Name : e.Description;
  }
  return told;
}

std::vector<Refiled> RefileAll(Keeper& keeper, const std::string& owner) {
  std::vector<Refiled> told;
  // In the order they were made, as far as their addresses tell; each is filed once.
  for (auto& [connection, f] : G().followed) {
    if (f.keeper != &keeper || f.owner == owner) continue;
    told.push_back(RefileOne(keeper, *connection, f));
  }
  return told;
}

void Serve(Keeper* keeper) {
  // Signals are the program's: they go to its own threads.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  for (;;) {
    std::vector<Refiled> told;
    std::function<void(const Refiled&)> handler;
    pollfd fds[2] = {};
    int timeoutMs = -1;
    {
      std::lock_guard lock(G().mutex);
      sd_bus* bus = keeper->bus->Raw();
      int r;
      while ((r = sd_bus_process(bus, nullptr)) > 0) {
      }
      if (r < 0) {
        keeper->dead = true;
        return;
      }
      if (keeper->newOwner) {
        std::string owner = *std::exchange(keeper->newOwner, std::nullopt);
        told = RefileAll(*keeper, owner);
        handler = G().handler;
      }
      fds[0] = {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0};
      uint64_t until = 0;
      if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        uint64_t now = static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
        timeoutMs =
            until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60000));
      }
    }
    if (handler)
      for (const Refiled& t : told) handler(t);
    if (!told.empty()) continue;
    fds[1] = {keeper->wake, POLLIN, 0};
    if (poll(fds, 2, timeoutMs) > 0 && (fds[1].revents & POLLIN)) {
      uint64_t drained;
      [[maybe_unused]] ssize_t n = read(keeper->wake, &drained, sizeof drained);
    }
  }
}

// The keeper of a bus, started at the first Connection on it; none when it cannot be had.
Keeper* KeeperFor(const BusOrigin& origin) {
  for (Keeper* k : G().keepers)
    if (SameOrigin(k->origin, origin)) return k->dead ? nullptr : k;
  auto keeper = std::make_unique<Keeper>();
  keeper->origin = origin;
  try {
    keeper->bus = Open(origin);
  } catch (const Error&) {
    return nullptr;
  }
  std::string rule = std::string(
                         "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                         "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='") +
                     contract::kServiceName + "'";
  keeper->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (keeper->wake < 0 ||
      sd_bus_add_match(keeper->bus->Raw(), &keeper->match, rule.c_str(), OnOwnerChanged, keeper.get()) < 0) {
    if (keeper->wake >= 0) close(keeper->wake);
    return nullptr;
  }
  Keeper* raw = keeper.release();
  G().keepers.push_back(raw);
  std::thread(Serve, raw).detach();
  return raw;
}

}  // namespace

void NoteOrigin(sd_bus* bus, BusOrigin origin) {
  std::lock_guard lock(G().mutex);
  G().origins[bus] = std::move(origin);
}

void ForgetOrigin(sd_bus* bus) {
  std::lock_guard lock(G().mutex);
  G().origins.erase(bus);
}

std::optional<BusOrigin> OriginOf(sd_bus* bus) {
  std::lock_guard lock(G().mutex);
  auto it = G().origins.find(bus);
  if (it == G().origins.end()) return std::nullopt;
  return it->second;
}

std::recursive_mutex& FollowMutex() { return G().mutex; }

void Follow(Connection* connection, const Bus& bus, const std::string& owner) {
  Globals& g = G();
  if (!g.on) return;
  Keeper* keeper = nullptr;
  auto origin = g.origins.find(bus.Raw());
  if (origin != g.origins.end()) {
    keeper = KeeperFor(origin->second);
  } else {
    // A keeper's own connection: its Connections stay with that keeper.
    for (Keeper* k : g.keepers)
      if (k->bus && k->bus->Raw() == bus.Raw()) keeper = k;
  }
  if (keeper == nullptr) return;
  Followed f;
  f.keeper = keeper;
  f.owner = owner;
  g.followed[connection] = std::move(f);
}

void Unfollow(Connection* connection) { G().followed.erase(connection); }

void Moved(Connection* from, Connection* to) {
  auto& followed = G().followed;
  followed.erase(to);
  auto it = followed.find(from);
  if (it == followed.end()) return;
  Followed f = std::move(it->second);
  followed.erase(it);
  followed[to] = std::move(f);
}

void NoteLoggedOn(Connection* connection, const std::string& application) {
  auto it = G().followed.find(connection);
  if (it != G().followed.end()) it->second.application = application;
}

void NoteStarted(Connection* connection, bool started) {
  auto it = G().followed.find(connection);
  if (it == G().followed.end()) return;
  it->second.started = started;
  if (started) it->second.startedAtMs = NowMs();
}

void NoteProcess(Connection* connection, uint32_t pid) {
  auto it = G().followed.find(connection);
  if (it != G().followed.end()) it->second.process = pid;
}

void ConnectionAccess::Rebind(Connection& connection, Bus bus, std::string path) {
  connection.bus_ = std::move(bus);
  connection.path_ = std::move(path);
}

const std::string& ConnectionAccess::Path(const Connection& connection) { return connection.path_; }

}  // namespace detail

void OnServiceRestart(std::function<void(const Refiled&)> handler) {
  std::lock_guard lock(detail::G().mutex);
  detail::G().handler = std::move(handler);
}

void FollowServiceRestarts(bool on) {
  std::lock_guard lock(detail::G().mutex);
  detail::G().on = on;
}

}  // namespace vendrake
