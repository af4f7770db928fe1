// The metrics of the running service: a snapshot of its census, life list, network manager and
// limits, taken on the event loop at each scrape.
#pragma once

#include <functional>
#include <string>

#include "metrics/metrics_snapshot.h"
#include "service/service.h"

namespace vendrake {
class OverdraftTracker;
}

namespace vendrake::metrics {

class ServiceMetrics final : public MetricsSource {
 public:
  // clients counts the objects that clients hold over D-Bus; limits is none without the limits
  // feature.
  ServiceMetrics(const Service& service, std::function<int64_t()> clients, OverdraftTracker* limits);

  // Where the census spans sites: this machine's site, asked at every snapshot (empty: none).
  void SetSite(std::function<std::string()> site) { site_ = std::move(site); }
  // Where the service keeps a usage history: its figures, asked at every snapshot.
  void SetHistory(std::function<HistoryCounts()> history) { history_ = std::move(history); }
  // The link of the census across sites, asked at every snapshot (none: no MQTT_BROKER).
  void SetSiteLink(std::function<std::optional<SiteLinkCounts>()> link) { siteLink_ = std::move(link); }

  MetricsSnapshot TakeMetricsSnapshot() override;

 private:
  const Service& service_;
  std::function<int64_t()> clients_;
  std::function<std::string()> site_;
  std::function<HistoryCounts()> history_;
  std::function<std::optional<SiteLinkCounts>()> siteLink_;
  OverdraftTracker* limits_;
  double startTime_;
};

}  // namespace vendrake::metrics
