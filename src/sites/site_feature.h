// The census across sites, attached to the service. When the network manager joins the exchange
// and MQTT_BROKER is set, the link to the broker starts under the manager's local address; this
// machine's counts go to the broker on every local change; what the broker tells of other sites is
// filed in the census beside the LAN's records and told to everyone who follows the census; the
// link stops with the manager. Without MQTT_BROKER nothing here runs and nothing changes.
#pragma once

#include <memory>
#include <string>

#include "service/service.h"
#include "service/service_observer.h"
#include "sites/census_merge.h"
#include "sites/site_link.h"

namespace vendrake::sites {

class SiteFeature : public ServiceObserver {
 public:
  SiteFeature(Service& service, LinkTiming timing = {}, RemoteLimits limits = {});
  ~SiteFeature() override;
  SiteFeature(const SiteFeature&) = delete;
  SiteFeature& operator=(const SiteFeature&) = delete;

  // What a status display shows.
  struct Readout {
    bool configured = false;  // MQTT_BROKER is set (as the network manager's last start read it)
    std::string site;         // SITE_NAME
    std::string broker;       // "host:port", "mqtts://host:port" for TLS
    // "connected", "connecting", "waiting 4 s: <why>", "stopped", or "not started: <what to fix>".
    std::string state;
    std::string lastError;  // why the last attempt or connection ended; empty while none did
    int64_t remoteMachines = 0;
    int64_t staleMachines = 0;
    int64_t remoteApplications = 0;
  };
  Readout Status() const;
  // The link while it runs; none otherwise.
  const SiteLink* Link() const { return link_.get(); }

  void OnNetworkStarted() override;
  void OnNetworkStopping() override;
  void OnServiceStopped() override;
  void OnInstanceStarted(const InstanceInfo& instance) override;
  void OnInstanceEnded(const InstanceInfo& instance) override;

 private:
  void PublishLocalCounts();
  void Stop();

  Service& service_;
  LinkTiming timing_;
  RemoteLimits limits_;
  bool configured_ = false;
  std::string site_;
  std::string broker_;
  std::string settingsError_;
  std::unique_ptr<CensusMerge> merge_;
  std::unique_ptr<SiteLink> link_;
};

}  // namespace vendrake::sites
