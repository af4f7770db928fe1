// What the census page shows, taken on the event loop in one go so that the page can be written on
// the endpoint's worker thread: the metrics' snapshot (census, caps, network manager), the site
// link's state, and this machine's running instances where the page may show who runs what.
#pragma once

#include <cstdint>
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

}  // namespace vendrake::web
