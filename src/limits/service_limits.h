// Caps at the service: every start of an instance passes the cap check before anything is filed,
// and the overdraft tracker follows the census. Attached to the service by the daemon's main;
// with no Limits key in the registry file it lets every start go on and writes nothing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

#include "limits/overdraft_tracker.h"
#include "service/service.h"

namespace vendrake {

class ServiceLimits final : public ServiceObserver, public CensusObserver {
 public:
  explicit ServiceLimits(Service& service, OverdraftTracker::SettingsReader read = ReadLimitSettings,
                         OverdraftTracker::Clock clock = OverdraftTracker::MonotonicSeconds);
  ~ServiceLimits() override;
  ServiceLimits(const ServiceLimits&) = delete;
  ServiceLimits& operator=(const ServiceLimits&) = delete;

  // The cap check, against the census's network count before this instance: a refusal throws
  // error 0x80040205, and the service files and sends nothing. An instance filed again after a
  // restart of the service was admitted before and passes, up to the cap's count of such
  // instances per application in one run of the daemon (no more could have run here under a cap
  // that refuses); further ones are checked as any start.
  void OnInstanceStarting(const InstanceInfo& instance) override;
  void OnServiceStopped() override;
  void OnCensusChanged(std::span<const CountChange> changes) override;

  // Once a second: the caps read again, overdrafts opened or ended by a changed file, and those
  // whose count has settled at the cap ended.
  void Tick() { tracker_.Tick(); }

  OverdraftTracker& Tracker() { return tracker_; }

 private:
  int32_t NetworkCountBeforeThisInstance(std::string_view application) const;

  Service& service_;
  OverdraftTracker tracker_;
  // Instances filed again without a check, by folded application name.
  std::unordered_map<std::string, int32_t> refiledPassed_;
};

}  // namespace vendrake
