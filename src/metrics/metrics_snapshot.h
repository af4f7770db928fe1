// What the metrics show, as one snapshot that the service fills in at each scrape: the census, the
// instances filed here, the message counters and the limits. Counters run from the process's
// start, so they never go down while the process lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "limits/overdraft_tracker.h"

namespace vendrake::metrics {

struct MachineInstances {
  // The machine's address as the census keys it: "site/address" for a machine of another site.
  std::string machine;
  int32_t instances = 0;
};

struct ApplicationInstances {
  std::string application;  // as the census spells it
  int32_t networkInstances = 0;
  std::vector<MachineInstances> machines;
};

struct LocalInstances {
  std::string application;
  int32_t instances = 0;
};

// Census messages by kind.
struct MessageCounts {
  uint64_t appReq = 0;
  uint64_t appRes = 0;
  uint64_t appInf = 0;
  uint64_t appReqSummary = 0;
  uint64_t appResSummary = 0;
};

// Datagrams the network manager did not apply, by reason.
struct DropCounts {
  uint64_t malformed = 0;       // not a census message, or a record that cannot be read
  uint64_t tooLong = 0;         // over 255 bytes
  uint64_t own = 0;             // this machine's own APP_INF or APP_REQ_SUMMARY coming back
  uint64_t wrongInterface = 0;  // arrived on another network than LOCAL_IP_ADDRESS's
  uint64_t receiveError = 0;    // the socket failed to hand it over
  uint64_t notAllowed = 0;      // from a sender outside ALLOWED_PEERS
  uint64_t implausible = 0;     // a count above what one machine can run (CENSUS_MAX_COUNT)
  // With a keyring only (sealed is true): what the seal dropped, by reason.
  bool sealed = false;
  uint64_t unsealed = 0;     // plain, where only sealed datagrams are taken
  uint64_t unknownKey = 0;   // sealed with a key not in the keyring
  uint64_t unopened = 0;     // does not open
  uint64_t wrongSender = 0;  // names another sender than its source address
  uint64_t replayed = 0;     // taken from that sender before
  uint64_t stale = 0;        // its time stamp outside the window
};

// What one key of the LAN's keyring opened since the service started.
struct KeyOpened {
  std::string keyId;  // eight hexadecimal digits
  uint64_t opened = 0;
};

// What the usage history did to keep within its bounds and through steps of the clock.
struct HistoryCounts {
  uint64_t rowsTrimmed = 0;       // rows removed to keep the file within its bound
  uint64_t instancesNotKept = 0;  // instances left out past their user's bound per hour
  uint64_t clockSteps = 0;        // steps of the wall clock the history did not follow at once
  int64_t fileBytes = 0;          // what the file's pages hold
  uint64_t batchesWritten = 0;    // transactions written
  uint64_t rowsWritten = 0;       // counts, instances and overdrafts in them
  uint64_t writeFailures = 0;     // opens and writes of the file that failed
  double secondsSinceBatch = 0;   // since the last transaction (before the first: the start)
  uint64_t filesMovedAside = 0;   // corrupt files renamed for a new one
};

// The link of the census across sites to its broker, where MQTT_BROKER is set.
struct SiteLinkCounts {
  // "stopped", "connecting", "connected", "waiting" or "misconfigured".
  std::string state;
  uint64_t reconnects = 0;  // connections made again after a link's first one
  uint64_t taken = 0;       // machine messages applied
  uint64_t malformed = 0;   // dropped: not a machine's topic, or a body that cannot be read
  uint64_t tooLarge = 0;    // dropped unread: over MQTT_MAX_MESSAGE
  uint64_t overBound = 0;   // dropped: past a bound of the remote census
  int64_t remoteMachines = 0;
  int64_t staleMachines = 0;
};

// The process's own figures, as read from /proc at the scrape (each 0 when it cannot be read).
struct ProcessFigures {
  double residentBytes = 0;
  double cpuSeconds = 0;  // user and system
  double openFds = 0;
};

// A machine that a request round dropped without its goodbye.
struct LostMachine {
  std::string machine;
  double lostAtSeconds = 0;  // since the Unix epoch
};

struct MetricsSnapshot {
  std::string version;                 // VersionString()
  double processStartTimeSeconds = 0;  // since the Unix epoch
  bool networkManagerRunning = false;
  int32_t requestCountdownSeconds = 0;
  int64_t clients = 0;                       // live objects created over D-Bus
  std::vector<ApplicationInstances> census;  // in census order
  std::vector<LostMachine> lostMachines;     // in the last 15 minutes
  // This machine's site where the census spans sites (MQTT_BROKER and SITE_NAME set); empty
  // otherwise, and then no series has a site label.
  std::string site;
  std::vector<LocalInstances> local;         // the life list
  MessageCounts sent;
  MessageCounts received;
  DropCounts dropped;
  std::vector<KeyOpened> keyring;  // empty without a keyring
  std::vector<LimitFigures> limits;
  std::optional<HistoryCounts> history;  // only where the service keeps a history
  std::optional<SiteLinkCounts> siteLink;  // only where MQTT_BROKER is set
  ProcessFigures process;
};

// Whatever can fill in a snapshot: the service, or a test's stand-in.
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  virtual MetricsSnapshot TakeMetricsSnapshot() = 0;
};

// This process's start, in seconds since the Unix epoch (from /proc; 0 when it cannot be read).
double ProcessStartTimeSeconds();
// This process's memory, CPU time and open files now.
ProcessFigures ReadProcessFigures();

}  // namespace vendrake::metrics
