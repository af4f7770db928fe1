// This machine's part in the census across sites: it publishes the machine's own local counts to
// the MQTT broker (retained, with an empty last will on the same topic) and keeps the remote
// census of the other sites from what the broker tells. Runs on the service's one thread.
//
// The states, each change written to the trace log at level 3:
//   stopped -> connecting -> connected -> (connection lost) -> waiting -> connecting -> ...
// While the broker cannot be reached the remote machines are kept, marked stale, for the grace
// time, and dropped after it; after a reconnect the broker sends every machine's retained message
// again, and the machines still stale a moment later (the resync time) are the ones that went
// while the link was down, and are dropped.
#pragma once

#include <QTimer>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sites/mqtt_client.h"
#include "sites/remote_census.h"
#include "sites/site_message.h"
#include "sites/site_settings.h"
#include "support/trace_limiter.h"

namespace vendrake::sites {

// Writes one entry of the trace log: level, text, source.
using TraceSink = std::function<void(int32_t level, std::string_view text, std::string_view source)>;
// The service's trace log (TraceWrite).
TraceSink ServiceTrace();

struct LinkTiming {
  // How long remote machines are kept, stale, while the broker cannot be reached. Zero: six
  // keepalive periods (a minute with the default keepalive of 10 s).
  std::chrono::milliseconds staleGrace{0};
  // After a reconnect, how long the broker has to send every retained message again before the
  // machines still stale are dropped. The broker sends them right after the subscription.
  std::chrono::milliseconds resync{3000};
  // Waits between connection attempts: the first, doubled after each failure up to the last, each
  // stretched by up to a quarter (the same for a machine each time, different between machines) so
  // that the machines of a site do not all come back at the same instant after a broker restart.
  std::chrono::milliseconds firstRetry{1000};
  std::chrono::milliseconds maxRetry{30000};
};

class SiteLink {
 public:
  enum class State { kStopped, kConnecting, kConnected, kWaiting };

  // The link as a status display shows it; read on the service's thread.
  struct Status {
    State state = State::kStopped;
    std::string site;
    std::string broker;     // "host:port", with "mqtts://" in front for TLS; never a password
    std::string lastError;  // why the last attempt or connection ended; empty while none did
    int64_t sinceMs = 0;    // since the last change of state
    int64_t retryInMs = 0;  // while waiting: until the next attempt
    size_t machines = 0;    // remote machines held
    size_t stale = 0;       // of which stale
    // While stale machines are held: until they are dropped unless the broker tells of them again
    // (the grace time while the broker cannot be reached, the resync after a reconnect).
    int64_t staleForMs = 0;
  };

  // localAddress is this machine's address in the census (the network manager's local address).
  SiteLink(SiteSettings settings, std::string localAddress, TraceSink trace = ServiceTrace(),
           LinkTiming timing = {}, RemoteLimits limits = {});
  ~SiteLink();
  SiteLink(const SiteLink&) = delete;
  SiteLink& operator=(const SiteLink&) = delete;

  // Starts connecting; from then on the link reconnects by itself until Stop.
  void Start();
  // A clean stop: the empty retained message clears this machine at the broker, the connection
  // closes, and the remote machines leave the census (observers hear them go to 0).
  void Stop();

  // This machine's counts now, in census order; published when they differ from what was
  // published last (and after every reconnect).
  void SetLocalCounts(std::vector<AppCount> counts);

  RemoteCensus& Remote() { return remote_; }
  const RemoteCensus& Remote() const { return remote_; }
  Status GetStatus() const;
  // The state in one word: "stopped", "connecting", "connected", "waiting".
  static const char* StateName(State state);

  // Called after every change of state (not for census changes: those go to the remote census's
  // observers).
  std::function<void()> onStateChanged;

  const std::string& OwnTopic() const { return ownTopic_; }
  // Messages from the broker dropped since the link was made (malformed, or over a limit).
  uint64_t DroppedMessages() const { return dropped_; }
  // What the link did since it was made, for the metrics.
  struct Tally {
    uint64_t reconnects = 0;  // connections made after the link's first one
    uint64_t taken = 0;       // machine messages applied: a machine's counts, or the machine gone
    uint64_t malformed = 0;   // dropped: not a machine's topic, or a body that cannot be read
    uint64_t tooLarge = 0;    // dropped unread: over MQTT_MAX_MESSAGE
    uint64_t overBound = 0;   // dropped: past a bound of the remote census that no room could meet
    Tally& operator+=(const Tally& other);
  };
  const Tally& GetTally() const { return tally_; }
  // Remote machines that left to make room for others, and that aged out unheard.
  uint64_t EvictedMachines() const { return evicted_; }
  uint64_t AgedOutMachines() const { return agedOut_; }
  // The client id of the connection now or last tried: "vendrake/<site>/<address>/" and a part
  // drawn at random for each connection, so that no one can guess it and take the connection over.
  const std::string& ClientId() const { return clientId_; }

 private:
  void Connect();
  void OnConnected();
  void OnEnded(const std::string& reason);
  void OnMessage(std::string_view topic, std::string_view payload, size_t size);
  void OnPublishRefused(const std::string& reason);
  void Republish();
  void Publish();
  void ScheduleRetry();
  void DropStale(const char* why);
  void TraceHeldBack(const std::vector<TraceLimiter::Held>& held);
  void SetState(State state);
  std::chrono::milliseconds StaleGrace() const;
  std::string BrokerText() const;

  SiteSettings settings_;
  std::string localAddress_;
  TraceSink trace_;
  LinkTiming timing_;
  std::string ownTopic_;
  RemoteCensus remote_;
  MqttClient client_;
  QTimer retryTimer_;
  QTimer staleTimer_;
  // Publishes this machine's counts again every republish period, and drops the remote machines
  // not heard from for kAgeOutPeriods of them.
  QTimer republishTimer_;
  bool refusalTold_ = false;  // on this connection
  // Whoever may publish at the broker can send garbage as fast as the broker relays it: the
  // drop lines are held back per machine topic as the network manager holds back its own.
  TraceLimiter dropLines_;
  QTimer dropLinesTick_;
  uint64_t dropped_ = 0;
  Tally tally_;
  bool connectedOnce_ = false;
  uint64_t evicted_ = 0;
  uint64_t agedOut_ = 0;
  std::string clientId_;
  State state_ = State::kStopped;
  std::chrono::steady_clock::time_point stateSince_ = std::chrono::steady_clock::now();
  std::string lastError_;
  std::chrono::milliseconds nextRetry_{0};
  uint32_t jitterSeed_ = 0;
  std::vector<AppCount> localCounts_;
  // The counts last handed to the broker on this connection; nullopt before the first.
  std::optional<std::vector<AppCount>> published_;
};

}  // namespace vendrake::sites
