/*
 * Watches the census service over a Bus of its own and turns bus signals into events for a caller
 * that polls with Wait. The constructor adds two matches, one for the census Changed signal and
 * one for NameOwnerChanged of the service's name. Both write into the single Seen record held in
 * State. Wait first dispatches queued messages, which runs those callbacks, then reports one event
 * in the order gone, back, changed. Otherwise it blocks on the bus until the deadline. Because the
 * callbacks run inside sd_bus_process, Seen is written on the thread calling Wait.
 */
#include <systemd/sd-bus.h>

#include <cstring>

#include "client/call.h"
#include "dbus/contract.h"
#include "vendrake/census.h"

namespace vendrake {

using namespace detail;

namespace {

// What the signal callbacks have seen since the last Wait returned.
struct Seen {
  bool changed = false;
  bool gone = false;
  bool back = false;
};

int OnChanged(sd_bus_message*, void* userdata, sd_bus_error*) {
  static_cast<Seen*>(userdata)->changed = true;
  return 0;
}

// NameOwnerChanged (name, old owner, new owner) of the service's name.
int OnOwnerChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* seen = static_cast<Seen*>(userdata);
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (std::strcmp(name, contract::kServiceName) != 0) return 0;
  // An empty new owner means the name was dropped, so gone is set and any earlier back is cleared.
  // A new owner sets back but leaves gone, so gone then back in one drain reports gone first and
  // back on the next Wait.
  if (*new_owner == '\0') {
    seen->gone = true;
    seen->back = false;
  } else {
    seen->back = true;
  }
  return 0;
}

}  // namespace

struct CensusWatch::State {
  explicit State(Bus b) : bus(std::move(b)) {}
  // Unreffing the slots removes both matches, and this happens before the bus member is destroyed.
  ~State() {
    sd_bus_slot_unref(changed_slot);
    sd_bus_slot_unref(owner_slot);
  }

  Bus bus;
  sd_bus_slot* changed_slot = nullptr;
  sd_bus_slot* owner_slot = nullptr;
  Seen seen;
};

CensusWatch::CensusWatch(Bus bus) : state_(std::make_unique<State>(std::move(bus))) {
  sd_bus* b = state_->bus.Raw();
  Check(sd_bus_match_signal(b, &state_->changed_slot, nullptr, contract::kRootPath, contract::kCensusInterface,
                            contract::kChanged.name, OnChanged, &state_->seen),
        "cannot watch the census");
  // The arg0 filter limits delivery to the service's name, and the callback checks the name once
  // more.
  std::string rule =
      std::string("type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',") +
      "member='NameOwnerChanged',arg0='" + contract::kServiceName + "'";
  Check(sd_bus_add_match(b, &state_->owner_slot, rule.c_str(), OnOwnerChanged, &state_->seen),
        "cannot watch the service's name");
}

CensusWatch::~CensusWatch() = default;

CensusWatch::Event CensusWatch::Wait(std::chrono::milliseconds timeout) {
  sd_bus* b = state_->bus.Raw();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Drain what is queued first, so that a burst of signals is reported once.
    int r;
    while ((r = Check(sd_bus_process(b, nullptr), "cannot read from the bus")) > 0) {
    }
    Seen& s = state_->seen;
    if (s.gone) {
      s.gone = false;
      // A pending Changed is dropped along with it, so that drain reports only the ownership
      // event.
      s.changed = false;
      return Event::kServiceGone;
    }
    if (s.back) {
      s.back = false;
      s.changed = false;
      return Event::kServiceBack;
    }
    if (s.changed) {
      s.changed = false;
      return Event::kChanged;
    }
    uint64_t usec = UINT64_MAX;
    // A negative timeout waits without bound, since UINT64_MAX is no timeout for sd_bus_wait. With
    // 500 ms asked and 200 ms gone, the wait is 300000 µs.
    if (timeout.count() >= 0) {
      auto left =
          std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      // A zero timeout returns kTimeout after one drain that found no event.
      if (left.count() <= 0) return Event::kTimeout;
      usec = static_cast<uint64_t>(left.count());
    }
    Check(sd_bus_wait(b, usec), "cannot wait for the bus");
  }
}

}  // namespace vendrake
