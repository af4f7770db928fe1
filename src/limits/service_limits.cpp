#include "limits/service_limits.h"

#include "limits/start_gate.h"

namespace vendrake {

ServiceLimits::ServiceLimits(Service& service, OverdraftTracker::SettingsReader read,
                             OverdraftTracker::Clock clock)
    : service_(service), tracker_(std::move(read), std::move(clock)) {
  service_.AddServiceObserver(this);
  service_.AddCensusObserver(this);
}

ServiceLimits::~ServiceLimits() {
  service_.RemoveCensusObserver(this);
  service_.RemoveServiceObserver(this);
}

void ServiceLimits::OnInstanceStarting(const InstanceInfo& instance) {
  int32_t networkCount = 0;
  if (const RunningApps* census = service_.CensusIfAny()) {
    if (auto app = census->Item(instance.application)) networkCount = app->NetCount();
  }
  CheckStart(instance.application, networkCount, &tracker_);
}

void ServiceLimits::OnServiceStopped() { tracker_.OnServiceStopped(); }

void ServiceLimits::OnCensusChanged(std::span<const CountChange> changes) { tracker_.OnCensusChanged(changes); }

}  // namespace vendrake
