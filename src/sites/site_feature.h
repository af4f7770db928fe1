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

  // The link as it stands: while it runs, its own state; while it does not, the settings it would
  // run with. Read on the service's thread.
  struct Readout {
    bool configured = false;  // MQTT_BROKER is set
    // "off" (no MQTT_BROKER: nothing of the sites runs), "misconfigured" (MQTT_BROKER set with
    // settings that cannot work; lastError says what to fix), "stopped" (the network manager is
    // not in the exchange), "connecting", "connected", "waiting" (to connect again).
    std::string state = "off";
    std::string site;       // SITE_NAME
    std::string broker;     // "host:port", "mqtts://host:port" for TLS; never a password
    std::string lastError;  // why the last attempt or connection ended; empty while none did
    int64_t sinceMs = 0;    // since the link's last change of state
    int64_t retryInMs = 0;  // while waiting: until the next attempt
    int64_t remoteMachines = 0;
    int64_t staleMachines = 0;
    int64_t staleForMs = 0;  // until the stale machines are dropped unless told of again
    int64_t remoteApplications = 0;
  };
  // Where the settings of a link that does not run come from: as the network manager's last start
  // read them (nothing before the first start; no file is read, for readers as frequent as the
  // metrics), or afresh from the registry file (for a status display, so that an idle service
  // shows the link that its next start makes).
  enum class SettingsFrom { kLastStart, kRegistryFile };
  Readout Status(SettingsFrom from = SettingsFrom::kLastStart) const;
  // The link while it runs; none otherwise.
  const SiteLink* Link() const { return link_.get(); }
  // What the links did since the service started: the one running and those before it.
  SiteLink::Tally Tally() const;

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
  SettingsRead lastRead_;  // at the network manager's last start
  SiteLink::Tally pastLinks_;
  std::unique_ptr<CensusMerge> merge_;
  std::unique_ptr<SiteLink> link_;
};

}  // namespace vendrake::sites
