// Caps at the service: every start of an instance passes the cap check before anything is filed,
// and the overdraft tracker follows the census. Attached to the service by the daemon's main;
// with no Limits key in the registry file it lets every start go on and writes nothing.
// Under LIMIT_ACTION queue a start of a capped application asks the seat keeper for a seat and
// is held until it has one (or its wait runs out, or its client leaves).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "limits/overdraft_tracker.h"
#include "limits/seat_keeper.h"
#include "service/service.h"

namespace vendrake {

// A start waiting in this machine's line, as the status and the bus show it.
struct WaitingStart {
  std::string application;
  ClientIdentity client;
  uint32_t place = 0;  // in its application's line, from 1
  int64_t waitedMs = 0;
};

class ServiceLimits final : public ServiceObserver, public CensusObserver {
 public:
  // Runs work on the service's thread once the present call has returned.
  using Defer = std::function<void(std::function<void()>)>;

  explicit ServiceLimits(Service& service, OverdraftTracker::SettingsReader read = ReadLimitSettings,
                         OverdraftTracker::Clock clock = OverdraftTracker::MonotonicSeconds,
                         Defer defer = {});
  ~ServiceLimits() override;
  ServiceLimits(const ServiceLimits&) = delete;
  ServiceLimits& operator=(const ServiceLimits&) = delete;

  // The cap check, against the census's network count before this instance: a refusal throws
  // error 0x80040205, and the service files and sends nothing. An instance filed again after a
  // restart of the service was admitted before and passes, up to the cap's count of such
  // instances per application in one run of the daemon (no more could have run here under a cap
  // that refuses); further ones are checked as any start.
  void OnInstanceStarting(const InstanceInfo& instance) override;
  // Under LIMIT_ACTION queue: a capped start asks the seat keeper and is held until it answers.
  bool OnInstanceAdmitting(InstanceInfo& instance, const StartResume& resume) override;
  void OnInstanceWithdrawn(const InstanceInfo& instance) override;
  void OnInstanceEnded(const InstanceInfo& instance) override;
  void OnServiceStopped() override;
  void OnCensusChanged(std::span<const CountChange> changes) override;

  // Once a second: the caps read again, overdrafts opened or ended by a changed file, and those
  // whose count has settled at the cap ended; waits that have run out end.
  void Tick();

  OverdraftTracker& Tracker() { return tracker_; }
  // The starts waiting at this machine, by application and place.
  std::vector<WaitingStart> Line() const;

 private:
  struct Held {
    InstanceInfo* instance = nullptr;
    StartResume resume;
    double askedAt = 0;
    int32_t cap = 0;
    bool queued = false;  // it entered the line (the census showed no free seat when it asked)
  };

  int32_t NetworkCountBeforeThisInstance(std::string_view application) const;
  void Answered(uint64_t id, SeatAnswer answer);
  StartWait Step(WaitStep step, const Held& held, int64_t waitedMs) const;
  uint32_t PlaceOf(uint64_t id) const;

  Service& service_;
  // Tells deferred work whether these limits still exist.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  OverdraftTracker tracker_;
  OverdraftTracker::SettingsReader read_;
  OverdraftTracker::Clock clock_;
  // The settings the line is served by: read at every ask and once a second while starts wait.
  LimitSettings lineSettings_;
  std::unique_ptr<SeatKeeper> keeper_;
  // Starts held for a seat, by the seat's id (the order they asked in).
  std::map<uint64_t, Held> held_;
  uint64_t lastSeatId_ = 0;
  // Instances filed again without a check, by folded application name.
  std::unordered_map<std::string, int32_t> refiledPassed_;
  // Refiled instances the queue let pass (OnInstanceStarting then checks nothing more).
  std::unordered_set<const InstanceInfo*> passedRefiled_;
};

}  // namespace vendrake
