// Settings that are read at a named moment, and which of them the registry file has changed since:
// those read when the network manager joins the exchange (the address, the allow-list, the census
// bounds, the link to other sites) take effect at its next start, those read when the daemon
// starts (the history file, the metrics endpoint, the refile window, the trace level) at the
// daemon's next start. vendrakectl status says so, instead of showing a state that seems to ignore
// the change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/service.h"
#include "support/registry.h"

namespace vendrake::host {

class SettingsWatch final : public ServiceObserver {
 public:
  // Takes the daemon's start-time settings now.
  explicit SettingsWatch(Service& service);
  ~SettingsWatch() override;
  SettingsWatch(const SettingsWatch&) = delete;
  SettingsWatch& operator=(const SettingsWatch&) = delete;

  void OnNetworkStarted() override;
  void OnNetworkStopping() override;

  // The names, as the design spells them, of the settings that changed since they were read: those
  // that wait for the network manager's next start (empty while it is stopped: its next start reads
  // them all), and those that wait for the daemon's next start.
  std::vector<std::string> ChangedSinceNetworkStart() const;
  std::vector<std::string> ChangedSinceServiceStart() const;

 private:
  // A setting as the file held it: missing, unreadable or its value.
  using Taken = std::map<std::string, std::optional<RegVariant>>;
  static Taken Take(const std::vector<std::pair<std::string_view, std::string_view>>& names);
  static std::vector<std::string> Changed(
      const Taken& then, const std::vector<std::pair<std::string_view, std::string_view>>& names);

  Service& service_;
  Taken serviceStart_;
  std::optional<Taken> networkStart_;
};

}  // namespace vendrake::host
