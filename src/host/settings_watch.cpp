/*
 * Reads registry settings at two moments and later reports which of them differ: the daemon-start
 * set is read once on construction, and the network-start set is read on each network start
 * through the service observer callbacks. Each read maps a value name to its value, or to nothing
 * when the query fails. The network snapshot exists only between OnNetworkStarted and
 * OnNetworkStopping; outside that span ChangedSinceNetworkStart reports nothing.
 */
#include "host/settings_watch.h"

#include "support/config.h"

namespace vendrake::host {
namespace {

using Names = std::vector<std::pair<std::string_view, std::string_view>>;

// (key, value name) of the settings the network manager and the sites' link read at their start.
const Names& NetworkStartNames() {
  static const Names names = {
      {kLicensesKey, kLocalIpValue},
      {kLicensesKey, kDisplayMonitorValue},
      {kLicensesKey, kAllowedPeersValue},
      {kLicensesKey, kCensusMaxApplicationsValue},
      {kLicensesKey, kCensusMaxMachinesPerAppValue},
      {kLicensesKey, kCensusMaxMachineRecordsValue},
      {kLicensesKey, "MQTT_BROKER"},
      {kLicensesKey, "SITE_NAME"},
      {kLicensesKey, "MQTT_USERNAME"},
      {kLicensesKey, "MQTT_CA_FILE"},
      {kLicensesKey, "MQTT_KEEPALIVE"},
  };
  return names;
}

// Those the daemon reads once, when it starts (LOG_LEVEL: the trace log keeps the level of its
// first opening in the process).
const Names& ServiceStartNames() {
  static const Names names = {
      {kOrvaneKey, "HistoryFile"},
      {kLicensesKey, "METRICS_LISTEN"},
      {kLicensesKey, "REFILE_GRACE_SECONDS"},
      {kLicensesKey, kLogLevelValue},
  };
  return names;
}

}  // namespace

// The daemon-start snapshot is taken here, before the observer is registered, so it never waits on
// a network start.
SettingsWatch::SettingsWatch(Service& service) : service_(service), serviceStart_(Take(ServiceStartNames())) {
  service_.AddServiceObserver(this);
}

SettingsWatch::~SettingsWatch() { service_.RemoveServiceObserver(this); }

void SettingsWatch::OnNetworkStarted() { networkStart_ = Take(NetworkStartNames()); }

void SettingsWatch::OnNetworkStopping() { networkStart_.reset(); }

SettingsWatch::Taken SettingsWatch::Take(const Names& names) {
  Taken taken;
  for (const auto& [key, name] : names) {
    RegVariant value;
    std::optional<RegVariant> seen;
    // A missing value and a failed query both leave seen empty, so a value that appears or
    // vanishes compares as changed.
    if (QueryValue(HKEY_LOCAL_MACHINE, key, name, value) == kRegSuccess) seen = value;
    taken[std::string(name)] = seen;
  }
  return taken;
}

std::vector<std::string> SettingsWatch::Changed(const Taken& then, const Names& names) {
  std::vector<std::string> changed;
  const Taken now = Take(names);
  for (const auto& [name, value] : now) {
    auto it = then.find(name);
    // A name absent from the earlier snapshot also counts as changed.
    if (it == then.end() || it->second != value) changed.push_back(name);
  }
  return changed;
}

std::vector<std::string> SettingsWatch::ChangedSinceNetworkStart() const {
  if (!networkStart_) return {};
  return Changed(*networkStart_, NetworkStartNames());
}

std::vector<std::string> SettingsWatch::ChangedSinceServiceStart() const {
  return Changed(serviceStart_, ServiceStartNames());
}

}  // namespace vendrake::host
