// The census's seat keeper, the default: a seat of an application is free when the census shows
// fewer instances of it on the network than its cap. The asks at this machine wait in one line per
// application and are served first come, first served; the line is looked at again whenever the
// census changes, once a second, and when a seat is released. Across machines nothing is ordered:
// waiters on two machines that see the same free seat both take it, and the census shows the pass
// as an overdraft, as it shows every other.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "limits/seat_keeper.h"

namespace vendrake {

class CensusSeatKeeper final : public SeatKeeper {
 public:
  // The network count of an application as the census holds it now, this machine's instances in it.
  using Count = std::function<int32_t(std::string_view application)>;
  // The cap of an application as the settings hold it now; none: it is capped no more.
  using CapOf = std::function<std::optional<int32_t>(std::string_view application)>;
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;
  // Runs work on the service's thread after the present call has returned (an answer is never
  // given from inside Ask, nor from inside a census observer's call).
  using Defer = std::function<void(std::function<void()>)>;

  CensusSeatKeeper(Count count, CapOf capOf, Clock clock, Defer defer);

  void Ask(SeatRequest request, Answer answer) override;
  void Withdraw(uint64_t id) override;
  void Release(uint64_t id) override;

  // The census changed, or a second has passed: free seats go to the heads of the lines, waits
  // that have run out end. Safe to call from anywhere: the work runs deferred, once per burst.
  void Look() override { Recheck(); }
  void Recheck();

  // The asks waiting at this machine, of one application in the order they are served.
  struct Waiter {
    uint64_t id = 0;
    std::string application;
    double askedAt = 0;  // on the keeper's clock
  };
  std::vector<Waiter> Line() const;

 private:
  struct Ask_ {
    SeatRequest request;
    Answer answer;
    double askedAt = 0;
    double deadline = 0;
  };
  struct AppLine {
    std::deque<Ask_> waiting;
    // Seats handed out whose instance the census may not show yet: the answer files it, but runs
    // deferred. Counted on top of the census until then.
    int32_t handedOut = 0;
  };

  void Serve();
  void Give(const std::string& folded, Ask_ ask, SeatAnswer answer);

  Count count_;
  CapOf capOf_;
  Clock clock_;
  Defer defer_;
  std::map<std::string, AppLine> lines_;         // by folded application name
  std::unordered_set<uint64_t> refiledPending_;  // refiled asks admitted, their answer not yet given
  bool serveQueued_ = false;
};

}  // namespace vendrake
