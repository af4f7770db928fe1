// What the census page shows, taken on the event loop in one go so that the page can be written on
// the endpoint's worker thread: the metrics' snapshot (census, caps, network manager), the site
// link's state, and this machine's running instances where the page may show who runs what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics_snapshot.h"

namespace vendrake::web {

// One instance running at this machine.
struct RunningInstance {
  std::string application;
  std::string user;     // the user name, or the uid in decimal where it has none
  std::string command;  // the command line, its secrets masked; empty where it cannot be read
  int64_t sinceMs = 0;  // UTC ms since 1970
};

struct PageData {
  metrics::MetricsSnapshot figures;
  // The census across sites: "off" where MQTT_BROKER is not set, else the link's state.
  std::string linkState = "off";
  std::string linkError;  // why the link's last attempt ended, where it did
  bool showUsers = false;
  std::vector<RunningInstance> running;  // only with showUsers
  int64_t nowMs = 0;                     // UTC ms since 1970
};

// The history's peaks over a period, as the history page and its CSV show them.
struct HistoryView {
  // "day" (the last 24 hours by hour), "week" (the last 7 days by hour) or "month" (the last 30
  // days by day), in UTC.
  std::string period = "day";
  std::vector<int64_t> boundaries;  // the steps [b(k), b(k+1)), UTC ms since 1970
  struct Application {
    std::string name;
    std::optional<int32_t> cap;       // its cap now
    std::vector<int32_t> peaks;       // the network's peak per step
    std::vector<int32_t> overdrafts;  // overdrafts that overlap the step
  };
  std::vector<Application> applications;
  std::string fault;  // why there is no history to show; empty when there is
};

}  // namespace vendrake::web
