#include "limits/census_seat_keeper.h"

#include <algorithm>
#include <utility>

#include "support/keyed_collection.h"

namespace vendrake {

CensusSeatKeeper::CensusSeatKeeper(Count count, CapOf capOf, Clock clock, Defer defer)
    : count_(std::move(count)),
      capOf_(std::move(capOf)),
      clock_(std::move(clock)),
      defer_(std::move(defer)) {}

void CensusSeatKeeper::Ask(SeatRequest request, Answer answer) {
  double now = clock_();
  Ask_ ask{std::move(request), std::move(answer), now, 0};
  ask.deadline = now + std::chrono::duration<double>(ask.request.wait).count();
  std::string folded = FoldKey(ask.request.application);
  if (ask.request.refiled) {
    // It held its seat before the service restarted and keeps it: no place in the line.
    uint64_t id = ask.request.id;
    ++lines_[folded].handedOut;
    refiledPending_.insert(id);
    defer_([this, folded, id, ask = std::move(ask)]() mutable {
      --lines_[folded].handedOut;
      if (refiledPending_.erase(id) != 0) {
        Give(folded, std::move(ask), SeatAnswer::kAdmitted);
      } else if (lines_[folded].waiting.empty() && lines_[folded].handedOut == 0) {
        lines_.erase(folded);
      }
    });
    return;
  }
  lines_[folded].waiting.push_back(std::move(ask));
  // The answer comes from Serve, after Ask has returned: at once when a seat is free, else later.
  Recheck();
}

void CensusSeatKeeper::Withdraw(uint64_t id) {
  if (refiledPending_.erase(id) != 0) return;
  for (auto it = lines_.begin(); it != lines_.end(); ++it) {
    auto& waiting = it->second.waiting;
    auto ask =
        std::find_if(waiting.begin(), waiting.end(), [id](const Ask_& a) { return a.request.id == id; });
    if (ask == waiting.end()) continue;
    bool head = ask == waiting.begin();
    waiting.erase(ask);
    if (waiting.empty() && it->second.handedOut == 0) lines_.erase(it);
    // The next one may be let in where the head was held by nothing but its place.
    if (head) Recheck();
    return;
  }
}

void CensusSeatKeeper::Release(uint64_t /*id*/) {
  // The census shows the seat free once the instance's end has gone out; the line is looked at
  // again then, and here in case the census did not change (the count was already below the cap).
  Recheck();
}

void CensusSeatKeeper::Recheck() {
  if (serveQueued_) return;
  serveQueued_ = true;
  defer_([this] {
    serveQueued_ = false;
    Serve();
  });
}

void CensusSeatKeeper::Give(const std::string& folded, Ask_ ask, SeatAnswer answer) {
  if (answer == SeatAnswer::kAdmitted) ++lines_[folded].handedOut;
  // The answer files the instance (or refuses it); the count is the census's again afterwards.
  ask.answer(answer);
  auto it = lines_.find(folded);
  if (it == lines_.end()) return;
  if (answer == SeatAnswer::kAdmitted) --it->second.handedOut;
  if (it->second.waiting.empty() && it->second.handedOut == 0) lines_.erase(it);
}

void CensusSeatKeeper::Serve() {
  const double now = clock_();
  // The answers may ask, withdraw or release again: each line is taken up afresh after every one.
  for (bool answered = true; answered;) {
    answered = false;
    for (auto& [folded, line] : lines_) {
      if (line.waiting.empty()) continue;
      Ask_& head = line.waiting.front();
      std::optional<int32_t> cap = capOf_(head.request.application);
      int32_t taken = count_(head.request.application) + line.handedOut;
      std::optional<SeatAnswer> answer;
      if (!cap || taken < *cap) {
        answer = SeatAnswer::kAdmitted;
      } else {
        // Behind a head that waits, every ask waits; those whose time has run out leave the line
        // wherever they stand.
        auto expired = std::find_if(line.waiting.begin(), line.waiting.end(),
                                    [now](const Ask_& a) { return a.deadline <= now; });
        if (expired == line.waiting.end()) continue;
        Ask_ ask = std::move(*expired);
        line.waiting.erase(expired);
        std::string key = folded;
        Give(key, std::move(ask), SeatAnswer::kNoSeat);
        answered = true;
        break;
      }
      Ask_ ask = std::move(head);
      line.waiting.pop_front();
      std::string key = folded;
      Give(key, std::move(ask), *answer);
      answered = true;
      break;
    }
  }
}

std::vector<CensusSeatKeeper::Waiter> CensusSeatKeeper::Line() const {
  std::vector<Waiter> line;
  for (const auto& [folded, app] : lines_)
    for (const Ask_& ask : app.waiting)
      line.push_back({ask.request.id, ask.request.application, ask.askedAt});
  return line;
}

}  // namespace vendrake
