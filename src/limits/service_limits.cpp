/*
 * Puts the caps between the service and each start, and passes census changes on to the overdraft
 * tracker. OnInstanceStarting runs the gate's check against the sum of the census's machine
 * records, and lets refiled instances pass up to the cap's count. Under the queue action,
 * OnInstanceAdmitting first holds a capped start in held_ under a seat id that grows with every
 * ask, then asks the keeper. Answered takes the start out of held_ and resumes it, either plainly
 * or with a refusal, keeping the tracker's wait and refusal counts in step with the reports.
 */
#include "limits/service_limits.h"

#include <QTimer>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>

#include "limits/seat_keepers.h"
#include "limits/start_gate.h"
#include "support/error_track.h"
#include "support/journal.h"
#include "support/keyed_collection.h"
#include "support/trace.h"

namespace vendrake {

namespace {

// The service's thread runs the work from its event loop once the present call is over.
void DeferOnLoop(std::function<void()> work) { QTimer::singleShot(0, std::move(work)); }

// Rounds to the nearest second: 1499 ms gives "1" and 1500 ms gives "2"; callers clamp the value
// to zero or more first.
std::string WholeSeconds(int64_t ms) { return std::to_string((ms + 500) / 1000); }

// Catches what RaiseAppError raises as an exception_ptr, so a held start can be resumed with the
// refusal from the keeper's answer instead of having it thrown there.
std::exception_ptr Refusal(const std::string& application, int32_t cap, int32_t running) {
  try {
    RaiseAppError("StartNetworkValidation", kStartRefusedError,
                  {application, std::to_string(cap), std::to_string(running)});
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace

// tracker_ is declared before read_ and clock_, so it copies read and clock before they are moved
// into those members.
ServiceLimits::ServiceLimits(Service& service, OverdraftTracker::SettingsReader read,
                             OverdraftTracker::Clock clock, Defer defer)
    : service_(service), tracker_(read, clock), read_(std::move(read)), clock_(std::move(clock)) {
  SeatKeeperNeeds needs;
  needs.count = [this](std::string_view application) { return NetworkCountBeforeThisInstance(application); };
  // Caps come from the settings of the last ask or Tick, not from a fresh read of the file.
  needs.capOf = [this](std::string_view application) { return lineSettings_.CapOf(application); };
  needs.clock = clock_;
  // Work deferred by the keeper may come due after the limits are gone (the service stopping):
  // it is dropped then.
  Defer onLoop = defer ? std::move(defer) : DeferOnLoop;
  needs.defer = [alive = std::weak_ptr<int>(alive_), onLoop](std::function<void()> work) {
    onLoop([alive, work = std::move(work)] {
      if (!alive.expired()) work();
    });
  };
  // The keeper exists before the observers are added, because OnCensusChanged may call
  // keeper_->Look.
  keeper_ = ChooseSeatKeeper(needs);
  service_.AddServiceObserver(this);
  service_.AddCensusObserver(this);
}

ServiceLimits::~ServiceLimits() {
  service_.RemoveCensusObserver(this);
  service_.RemoveServiceObserver(this);
}

// The network's count before this instance: the sum of the machines' records where the census has
// them. A machine that has just started holds the totals of a summary and, until its request round
// closes, the records of the machines that answer on top of them, which add up to more than runs;
// a first start here, with only the summary's totals, takes those.
int32_t ServiceLimits::NetworkCountBeforeThisInstance(std::string_view application) const {
  // Without a census, or with no entry for the application, the count is 0.
  const RunningApps* census = service_.CensusIfAny();
  auto app = census != nullptr ? census->Item(application) : nullptr;
  if (!app) return 0;
  if (app->Machines().Count() == 0) return app->NetCount();
  int64_t counted = 0;
  for (const Machine& m : app->Machines()) counted += m.appCount;
  // Summed in 64 bits and clamped, so many machines' counts cannot wrap the int32 result.
  return static_cast<int32_t>(std::min<int64_t>(counted, INT32_MAX));
}

void ServiceLimits::OnInstanceStarting(const InstanceInfo& instance) {
  // Let in by the seat keeper, or refiled past the line: checked already.
  if (instance.seat != 0 || passedRefiled_.erase(&instance) != 0) return;
  if (instance.refiled) {
    std::optional<int32_t> cap = read_().CapOf(instance.application);
    int32_t& passed = refiledPassed_[FoldKey(instance.application)];
    // With cap 2, the first two refiled instances of an application pass and the third is checked
    // as a new start; with no cap, each one passes.
    if (!cap || passed < *cap) {
      ++passed;
      return;
    }
  }
  // This overload of CheckStart reads the settings afresh.
  int32_t running = NetworkCountBeforeThisInstance(instance.application);
  try {
    CheckStart(instance.application, running, &tracker_);
  } catch (const ServiceError& e) {
    // Only a refusal is reported as a refused step; any error is rethrown so that the service
    // files nothing.
    if (e.number == kStartRefusedError) {
      StartWait refused;
      refused.step = WaitStep::kRefused;
      refused.application = instance.application;
      refused.client = instance.client;
      refused.running = running;
      refused.cap = read_().CapOf(instance.application).value_or(0);
      refused.reason = "cap";
      service_.ReportStartWait(refused);
    }
    throw;
  }
}

// Returns true when it holds the start, which then waits for resume, and false to let it go on.
// The seat is reset first, so a stale id is not taken as a seat.
bool ServiceLimits::OnInstanceAdmitting(InstanceInfo& instance, const StartResume& resume) {
  instance.seat = 0;
  LimitSettings settings = read_();
  if (!settings.Configured() || settings.Action() != LimitAction::kQueue) return false;
  std::optional<int32_t> cap = settings.CapOf(instance.application);
  // Without a cap the gate says what it always says, and lets it go on.
  if (!cap) return false;
  if (instance.refiled) {
    int32_t& passed = refiledPassed_[FoldKey(instance.application)];
    if (passed < *cap) {
      ++passed;
      // Marked so that OnInstanceStarting skips its check; the counter is shared with that method.
      passedRefiled_.insert(&instance);
      return false;
    }
  }
  SayLimitProblems(settings, instance.application);
  // The line's settings follow the latest ask, and capOf reads them from here.
  lineSettings_ = std::move(settings);

  // Ids start at 1, because 0 means no seat.
  const uint64_t id = ++lastSeatId_;
  instance.seat = id;
  Held held{&instance, resume, clock_(), *cap, false};
  const int32_t running = NetworkCountBeforeThisInstance(instance.application);
  // It waits when others of its application wait before it, or when the census shows no seat
  // free beside the starts let in that the census does not show yet.
  bool behind = false;
  int32_t taken = running;
  for (const auto& [other, before] : held_) {
    if (!EqualsFoldedKey(before.instance->application, instance.application)) continue;
    if (before.queued)
      behind = true;
    else
      ++taken;
  }
  // Example: cap 3, the census shows 2, and one earlier unqueued start of the application is held,
  // so taken is 3 and this one queues. Any earlier queued start of the application also makes it
  // queue.
  held.queued = behind || taken >= *cap;
  // A wait the instance carries overrides the wait in the settings.
  const int32_t wait = instance.waitSeconds.value_or(lineSettings_.WaitSeconds());
  auto [it, added] = held_.emplace(id, std::move(held));
  if (it->second.queued) {
    const uint32_t place = PlaceOf(id);
    TraceWrite(level::kLifeCycle,
               FormatText("Cap of {0} reached: {1} running, cap {2}; waiting, place {3} in line...",
                          instance.application, running, *cap, place));
    // The wait count goes up only for queued starts; Answered and OnInstanceWithdrawn bring it
    // down only when held.queued is set.
    tracker_.NoteWaiting(instance.application, +1);
    StartWait queued = Step(WaitStep::kQueued, it->second, 0);
    queued.running = running;
    queued.place = place;
    service_.ReportStartWait(queued);
  }

  SeatRequest request;
  request.id = id;
  request.application = instance.application;
  request.cap = *cap;
  request.wait = std::chrono::seconds(wait);
  // The answer names the start by id, so an answer after a withdrawal finds nothing in held_.
  keeper_->Ask(std::move(request), [this, id](SeatAnswer answer) { Answered(id, answer); });
  return true;
}

// Counts the queued starts of the same application whose ids are at most this one, in the map's id
// order. Example: queued A at 3, unqueued A at 5, queued B at 7 and queued A at 8 give place 2 for
// 8. An unknown id gives 0.
uint32_t ServiceLimits::PlaceOf(uint64_t id) const {
  auto self = held_.find(id);
  if (self == held_.end()) return 0;
  uint32_t place = 0;
  for (const auto& [other, held] : held_) {
    if (other > id) break;
    if (held.queued && EqualsFoldedKey(held.instance->application, self->second.instance->application))
      ++place;
  }
  return place;
}

StartWait ServiceLimits::Step(WaitStep step, const Held& held, int64_t waitedMs) const {
  StartWait wait;
  wait.step = step;
  wait.application = held.instance->application;
  wait.client = held.instance->client;
  wait.waitedMs = waitedMs;
  wait.cap = held.cap;
  wait.running = NetworkCountBeforeThisInstance(held.instance->application);
  return wait;
}

void ServiceLimits::Answered(uint64_t id, SeatAnswer answer) {
  auto it = held_.find(id);
  // The id is gone when the start was withdrawn; the answer is then ignored.
  if (it == held_.end()) return;
  Held held = std::move(it->second);
  // It leaves held_ before the reports and the resume, so work they start sees the line without
  // it.
  held_.erase(it);
  const std::string& app = held.instance->application;
  const int64_t waitedMs = std::max<int64_t>(0, std::llround((clock_() - held.askedAt) * 1000));
  const int32_t running = NetworkCountBeforeThisInstance(app);
  switch (answer) {
    case SeatAnswer::kAdmitted:
    case SeatAnswer::kAdmittedUnchecked:
      // The seat id stays on the instance, so OnInstanceStarting skips the cap check and
      // OnInstanceEnded releases the seat.
      if (held.queued) {
        tracker_.NoteWaiting(app, -1);
        tracker_.NoteWaitEnded(app, static_cast<double>(waitedMs) / 1000);
        TraceWrite(level::kLifeCycle, FormatText("Seat of {0} free after {1} s in line; starting!", app,
                                                 WholeSeconds(waitedMs)));
        service_.ReportStartWait(Step(WaitStep::kAdmitted, held, waitedMs));
      }
      held.resume(nullptr);
      return;
    case SeatAnswer::kNoSeat:
    case SeatAnswer::kUnreachable: {
      // Cleared so that withdrawal or end of the instance releases no seat it never had.
      held.instance->seat = 0;
      const bool waited = held.queued;
      // Unreachable takes precedence; otherwise a queued start ran out its wait, and an unqueued
      // one was refused at once.
      const char* reason = answer == SeatAnswer::kUnreachable ? "unreachable" : waited ? "timeout" : "cap";
      TraceWrite(
          level::kLifeCycle,
          waited ? FormatText("Cap of {0} reached: {1} running, cap {2}; start refused after {3} s in line!",
                              app, running, held.cap, WholeSeconds(waitedMs))
                 : FormatText("Cap of {0} reached: {1} running, cap {2}; start refused!", app, running,
                              held.cap));
      journal::Write(
          journal::kNotice, "start-refused",
          FormatText("Start of {0} refused at its cap: {1} running, cap {2}", app, running, held.cap),
          {{"APPLICATION", app},
           {"RUNNING", std::to_string(running)},
           {"CAP", std::to_string(held.cap)},
           {"WAITED_MS", std::to_string(waitedMs)}});
      tracker_.NoteRefusedStart(app, reason);
      if (waited) {
        tracker_.NoteWaiting(app, -1);
        tracker_.NoteWaitEnded(app, static_cast<double>(waitedMs) / 1000);
      }
      StartWait step = Step(waited ? WaitStep::kTimedOut : WaitStep::kRefused, held, waitedMs);
      step.reason = reason;
      service_.ReportStartWait(step);
      // The start is resumed with the refusal error instead of going on.
      held.resume(Refusal(app, held.cap, running));
      return;
    }
  }
}

void ServiceLimits::OnInstanceWithdrawn(const InstanceInfo& instance) {
  if (instance.seat == 0) return;
  auto it = held_.find(instance.seat);
  // Not held but with a seat: it was admitted already.
  if (it == held_.end()) {
    // Let in, but not filed after all: the seat goes back.
    keeper_->Release(instance.seat);
    return;
  }
  Held held = std::move(it->second);
  held_.erase(it);
  keeper_->Withdraw(instance.seat);
  if (held.queued) {
    const int64_t waitedMs = std::max<int64_t>(0, std::llround((clock_() - held.askedAt) * 1000));
    tracker_.NoteWaiting(instance.application, -1);
    tracker_.NoteWaitEnded(instance.application, static_cast<double>(waitedMs) / 1000);
    TraceWrite(level::kLifeCycle, FormatText("Start of {0} left the line after {1} s: its client is gone",
                                             instance.application, WholeSeconds(waitedMs)));
    service_.ReportStartWait(Step(WaitStep::kLeft, held, waitedMs));
  }
}

void ServiceLimits::OnInstanceEnded(const InstanceInfo& instance) {
  if (instance.seat != 0) keeper_->Release(instance.seat);
}

void ServiceLimits::OnServiceStopped() { tracker_.OnServiceStopped(); }

void ServiceLimits::OnCensusChanged(std::span<const CountChange> changes) {
  tracker_.OnCensusChanged(changes);
  // The keeper is prodded only while starts are held.
  if (!held_.empty()) keeper_->Look();
}

void ServiceLimits::Tick() {
  tracker_.Tick();
  if (held_.empty()) return;
  // A cap raised or lowered while starts wait applies to them from here.
  lineSettings_ = read_();
  keeper_->Look();
}

// Only queued starts appear, in the order they asked; each one's wait is measured from one reading
// of the clock.
std::vector<WaitingStart> ServiceLimits::Line() const {
  std::vector<WaitingStart> line;
  const double now = clock_();
  for (const auto& [id, held] : held_) {
    if (!held.queued) continue;
    line.push_back({held.instance->application, held.instance->client, PlaceOf(id),
                    std::max<int64_t>(0, std::llround((now - held.askedAt) * 1000))});
  }
  return line;
}

}  // namespace vendrake
