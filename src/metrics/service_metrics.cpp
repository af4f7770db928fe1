/*
 * Fills one MetricsSnapshot from the service at each call. The version and the start time are
 * fixed; the start time is read once when the object is built. Each part the service has at that
 * moment adds its figures: the network manager's tallies, the census, the life list and the
 * limits, followed by the callbacks set through SetSite, SetHistory and SetSiteLink. A part that
 * is absent leaves its fields empty or zero.
 */
#include "metrics/service_metrics.h"

#include "limits/overdraft_tracker.h"
#include "metrics/census_figures.h"
#include "support/config.h"

namespace vendrake::metrics {

namespace {

// Picks the five kinds the snapshot reports out of the tally's six slots, finding each slot
// through MessageTally::Index rather than by position.
MessageCounts ByKind(const std::array<uint64_t, 6>& counts) {
  auto of = [&](MessageKind kind) { return counts[MessageTally::Index(kind)]; };
  return {of(MessageKind::kRequest), of(MessageKind::kAnswer), of(MessageKind::kCountChange),
          of(MessageKind::kSummaryRequest), of(MessageKind::kSummaryAnswer)};
}

}  // namespace

// The process start does not change, so /proc is read for it here only, not at every scrape.
ServiceMetrics::ServiceMetrics(const Service& service, std::function<int64_t()> clients, OverdraftTracker* limits)
    : service_(service), clients_(std::move(clients)), limits_(limits), startTime_(ProcessStartTimeSeconds()) {}

MetricsSnapshot ServiceMetrics::TakeMetricsSnapshot() {
  MetricsSnapshot s;
  s.version = VersionString();
  s.processStartTimeSeconds = startTime_;
  s.clients = clients_ ? clients_() : 0;
  if (const NetworkManager* network = service_.NetworkIfAny()) {
    s.networkManagerRunning = network->IsRunning();
    s.requestCountdownSeconds = network->RequestCountdown();
    const MessageTally& t = network->Tally();
    s.sent = ByKind(t.sent);
    s.received = ByKind(t.received);
    // These values fill DropCounts' first seven fields in order, so they must follow the struct's
    // order; sealed and the six seal counters stay at zero.
    s.dropped = {t.malformed,    t.tooLong,    t.own,        t.wrongInterface,
                 t.receiveError, t.notAllowed, t.implausible};
    // Without the seal, the keyring list stays empty and no seal drops are reported.
    if (network->Seal().On()) {
      s.dropped.sealed = true;
      s.dropped.unsealed = t.unsealed;
      s.dropped.unknownKey = t.unknownKey;
      s.dropped.unopened = t.unopened;
      s.dropped.wrongSender = t.wrongSender;
      s.dropped.replayed = t.replayed;
      s.dropped.stale = t.stale;
      for (const LanSeal::KeyFigures& k : network->Seal().Keys())
        s.keyring.push_back({KeyIdText(k.id), k.opened});
    }
    for (auto& [machine, when] : network->LostMachines())
      s.lostMachines.push_back({std::move(machine), when});
  }
  // Between runs of the service there is no census: this machine knows the network's counts only
  // while one of its own instances runs.
  if (const RunningApps* census = service_.CensusIfAny()) s.census = CensusInstances(*census);
  if (site_) s.site = site_();
  if (const LifeList* lives = service_.LifeListIfAny()) s.local = LocalInstancesOf(*lives);
  if (limits_ != nullptr) s.limits = limits_->Figures();
  if (history_) s.history = history_();
  if (siteLink_) s.siteLink = siteLink_();
  s.process = ReadProcessFigures();
  return s;
}

}  // namespace vendrake::metrics
