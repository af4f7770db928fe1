#include "sites/site_feature.h"

#include "support/journal.h"
#include "support/trace.h"

namespace vendrake::sites {

SiteFeature::SiteFeature(Service& service, LinkTiming timing, RemoteLimits limits)
    : service_(service), timing_(timing), limits_(limits) {
  service_.AddServiceObserver(this);
}

SiteFeature::~SiteFeature() {
  service_.RemoveServiceObserver(this);
  // The process ends: the link goes without a word to the census, which may be gone already; its
  // clean stop still clears this machine at the broker.
  if (link_) {
    link_->Remote().RemoveObserver(merge_.get());
    link_->Stop();
  }
}

void SiteFeature::OnNetworkStarted() {
  if (link_) return;
  NetworkManager* network = service_.NetworkIfAny();
  if (network == nullptr) return;
  // Read at every start of the network manager, as its other settings are.
  SettingsRead read = ReadSiteSettings();
  lastRead_ = read;
  if (!read.enabled) return;
  if (!read.error.empty()) {
    TraceWrite(level::kError, "MQTT not started: " + read.error + "; the census stays on the LAN");
    journal::Write(journal::kWarning, "setting-unreadable",
                   "MQTT not started: " + read.error + "; the census stays on the LAN", {{"SETTING", "MQTT_BROKER"}});
    return;
  }
  merge_ = std::make_unique<CensusMerge>(
      [this]() -> RunningApps* { return service_.CensusIfAny() ? &service_.Census() : nullptr; },
      [this](std::span<const CountChange> changes) {
        if (NetworkManager* manager = service_.NetworkIfAny()) manager->ReportOutsideChanges(changes);
      },
      [](const std::string& text) { TraceWrite(level::kError, text); });
  link_ = std::make_unique<SiteLink>(read.settings, network->LocalIP(), ServiceTrace(), timing_, limits_);
  link_->Remote().AddObserver(merge_.get());
  PublishLocalCounts();
  link_->Start();
}

void SiteFeature::OnNetworkStopping() { Stop(); }

void SiteFeature::OnServiceStopped() { Stop(); }

void SiteFeature::Stop() {
  if (!link_) return;
  // The remote machines leave the census as the link clears them, told as census changes.
  link_->Stop();
  link_->Remote().RemoveObserver(merge_.get());
  pastLinks_ += link_->GetTally();
  link_.reset();
  merge_.reset();
}

void SiteFeature::OnInstanceStarted(const InstanceInfo& instance) {
  (void)instance;
  PublishLocalCounts();
}

void SiteFeature::OnInstanceEnded(const InstanceInfo& instance) {
  (void)instance;
  PublishLocalCounts();
}

void SiteFeature::PublishLocalCounts() {
  if (!link_) return;
  // The life list is the authority on what runs here; the link publishes only a difference.
  std::vector<AppCount> counts;
  if (const LifeList* lives = service_.LifeListIfAny()) {
    lives->ForEachLocalCount(
        [&](std::string_view name, int32_t count) { counts.push_back({std::string(name), count}); });
  }
  link_->SetLocalCounts(std::move(counts));
}

SiteLink::Tally SiteFeature::Tally() const {
  SiteLink::Tally tally = pastLinks_;
  if (link_) tally += link_->GetTally();
  return tally;
}

SiteFeature::Readout SiteFeature::Status(SettingsFrom from) const {
  Readout readout;
  if (link_) {
    SiteLink::Status status = link_->GetStatus();
    readout.configured = true;
    readout.state = SiteLink::StateName(status.state);
    readout.site = status.site;
    readout.broker = status.broker;
    readout.lastError = status.lastError;
    readout.sinceMs = status.sinceMs;
    readout.retryInMs = status.retryInMs;
    readout.remoteMachines = static_cast<int64_t>(status.machines);
    readout.staleMachines = static_cast<int64_t>(status.stale);
    readout.staleForMs = status.staleForMs;
    readout.remoteApplications = static_cast<int64_t>(link_->Remote().ApplicationCount());
    return readout;
  }
  // Not running: the settings it would run with.
  const SettingsRead read = from == SettingsFrom::kRegistryFile ? ReadSiteSettings() : lastRead_;
  if (!read.enabled) return readout;
  readout.configured = true;
  readout.site = read.settings.site;
  if (!read.settings.broker.host.empty()) {
    readout.broker = (read.settings.broker.tls ? "mqtts://" : "") + read.settings.broker.Text();
  }
  readout.state = read.error.empty() ? "stopped" : "misconfigured";
  readout.lastError = read.error;
  return readout;
}

}  // namespace vendrake::sites
