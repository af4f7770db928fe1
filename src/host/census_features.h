// Members of the census interface that features of the service answer: Limits (the caps and what
// the overdraft tracker has seen), Metrics (the Prometheus text) and Sites (the link of the census
// across sites). The host answers Snapshot
// itself; these reach the features through ServiceHost::ServeOnRoot under the census interface's
// name, whose description the host gives already.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QThreadPool>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/service_host.h"
#include "limits/overdraft_tracker.h"

namespace vendrake::host {

// What Limits answers: the action of a start at the cap ("warn", "refuse", empty without caps)
// and the figures of every capped, refused or overdrawn application.
struct LimitsReadout {
  std::string action;
  std::vector<LimitFigures> limits;
};

// One start waiting for a seat at this machine, as Line answers it.
struct LineEntry {
  std::string application;
  std::string client;  // its unique bus name
  int32_t uid = -1;    // -1: unknown
  uint32_t place = 0;  // in its application's line, from 1
  uint64_t waitedMs = 0;
};

// What Sites answers; as it stands, no link is set.
struct SitesReadout {
  std::string state = "off";  // contract::kSites* names
  std::string site;
  std::string broker;
  std::string error;
  int64_t stateMs = 0;
  int64_t retryInMs = 0;
  uint32_t remoteMachines = 0;
  uint32_t staleMachines = 0;
  int64_t staleForMs = 0;
};

// What Keyring answers; as it stands, no keyring (the plain protocol).
struct KeyringReadout {
  struct Key {
    std::string id;
    std::string label;
    uint64_t opened = 0;
  };
  std::string mode = "off";  // contract::kKeyring* names
  std::string file;
  std::string sealingKey;
  std::vector<Key> keys;
  // By contract::kKeyringDropReasons, in that order; empty when off.
  std::vector<uint64_t> dropped;
  std::string error;
};

// The action as Limits names it.
std::string LimitActionName(const LimitSettings& settings);

class CensusFeatures {
 public:
  using Limits = std::function<LimitsReadout()>;
  // Called on the loop at each Metrics call: takes what the text needs and returns the work that
  // writes it, which runs on a worker thread and may use only what it holds.
  using Metrics = std::function<std::function<std::string()>()>;
  // Called on the loop at each Sites call; none: no link is set.
  using Sites = std::function<SitesReadout()>;
  // Called on the loop at each Keyring call; none: no keyring.
  using Keyring = std::function<KeyringReadout()>;

  // Called on the loop at each PendingSettings call: (network start, daemon start) names.
  using Pending = std::function<std::pair<std::vector<std::string>, std::vector<std::string>>()>;

  CensusFeatures(QDBusConnection bus, Limits limits, Metrics metrics, Sites sites = {}, Pending pending = {},
                 Keyring keyring = {});
  ~CensusFeatures();  // waits for a text being written

  // Called on the loop at each Line call; none: nothing waits.
  using Line = std::function<std::vector<LineEntry>()>;
  void SetLine(Line line) { line_ = std::move(line); }

  // What the host serves on the root under the census interface's name.
  ServiceHost::RootInterface Interface();

 private:
  QDBusMessage Invoke(const QDBusMessage& call);

  QDBusConnection bus_;
  Limits limits_;
  Metrics metrics_;
  Sites sites_;
  Pending pending_;
  Keyring keyring_;
  Line line_;
  QThreadPool worker_;
};

}  // namespace vendrake::host
