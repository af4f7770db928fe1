// Who hands out the seats of a capped application. A start that the cap may hold (LIMIT_ACTION
// queue, or any capped start when a coordinator keeps the caps) asks the keeper for a seat and is
// answered later: at once when a seat is free, after a wait when it must queue, or with no seat
// when its wait runs out. Two keepers exist: the census's (the default: a seat is free when the
// census shows fewer instances than the cap; best effort across machines) and a coordinator's
// (CAP_COORDINATOR: seats are keys on an etcd cluster, strict across every machine sharing it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vendrake {

// One ask for a seat.
struct SeatRequest {
  uint64_t id = 0;          // unique in this run of the service; names the ask and, once admitted, the seat
  std::string application;  // as the client spelled it; caps ignore letter case
  int32_t cap = 0;          // the cap as the settings held it when the ask was made
  std::string user;         // the client's user name, for the coordinator's records ("" if unknown)
  // How long the ask may wait for a seat; zero: answer at once (seat or none).
  std::chrono::milliseconds wait{0};
  // An instance filed again after a restart of the service: it held a seat before and keeps it.
  bool refiled = false;
};

enum class SeatAnswer {
  kAdmitted,           // a seat is this ask's until Release
  kNoSeat,             // no seat came within the wait (at once for a wait of zero)
  kAdmittedUnchecked,  // the keeper could not decide (coordinator out of reach) and the setting
                       // says admit: filed, and counted as an overdraft
  kUnreachable,        // the keeper could not decide and the setting says refuse
};

class SeatKeeper {
 public:
  using Answer = std::function<void(SeatAnswer)>;
  virtual ~SeatKeeper() = default;

  // Asks for a seat. `answer` is called exactly once, from the service's thread, never from
  // inside Ask itself; asks of one application at this machine are answered in the order made.
  virtual void Ask(SeatRequest request, Answer answer) = 0;
  // The ask ended before an answer (its client left the bus, or the service stops): it leaves the
  // line and its answer is never called.
  virtual void Withdraw(uint64_t id) = 0;
  // The instance admitted under this id has ended: its seat is free for the next in line.
  virtual void Release(uint64_t id) = 0;
  // Something a keeper may decide by has changed: the census, the caps, or a second has passed
  // (waits run out). A keeper that hears of seats otherwise may ignore it.
  virtual void Look() {}
};

}  // namespace vendrake
