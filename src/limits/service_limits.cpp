#include "limits/service_limits.h"

#include "limits/start_gate.h"
#include "support/keyed_collection.h"

#include <algorithm>
#include <climits>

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

// The network's count before this instance: the sum of the machines' records where the census has
// them. A machine that has just started holds the totals of a summary and, until its request round
// closes, the records of the machines that answer on top of them, which add up to more than runs;
// a first start here, with only the summary's totals, takes those.
int32_t ServiceLimits::NetworkCountBeforeThisInstance(std::string_view application) const {
  const RunningApps* census = service_.CensusIfAny();
  auto app = census != nullptr ? census->Item(application) : nullptr;
  if (!app) return 0;
  if (app->Machines().Count() == 0) return app->NetCount();
  int64_t counted = 0;
  for (const Machine& m : app->Machines()) counted += m.appCount;
  return static_cast<int32_t>(std::min<int64_t>(counted, INT32_MAX));
}

void ServiceLimits::OnInstanceStarting(const InstanceInfo& instance) {
  if (instance.refiled) {
    std::optional<int32_t> cap = ReadLimitSettings().CapOf(instance.application);
    int32_t& passed = refiledPassed_[FoldKey(instance.application)];
    if (!cap || passed < *cap) {
      ++passed;
      return;
    }
  }
  CheckStart(instance.application, NetworkCountBeforeThisInstance(instance.application), &tracker_);
}

void ServiceLimits::OnServiceStopped() { tracker_.OnServiceStopped(); }

void ServiceLimits::OnCensusChanged(std::span<const CountChange> changes) { tracker_.OnCensusChanged(changes); }

}  // namespace vendrake
