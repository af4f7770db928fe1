/*
 * Publishes this machine's counts as a retained message on its own topic and files each message
 * from the broker in the remote census. Control starts in Start, goes through Connect and then
 * arrives as client events: OnConnected, OnEnded, OnMessage and OnPublishRefused. Four Qt timers
 * drive the rest. The retry timer reconnects with a doubling, jittered wait. The stale timer drops
 * machines that were kept through an outage. The republish timer re-sends counts and ages out
 * silent machines. The tick releases held-back drop lines. These steps share state_, nextRetry_,
 * jitterSeed_ and published_, and Stop undoes Start.
 */
#include "sites/site_link.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <functional>

#include "support/journal.h"
#include "support/trace.h"

namespace vendrake::sites {
namespace {

// The trace log's levels that the link writes at.
constexpr int32_t kErrorLevel = 1;
// Level 3 is used for connection and state events, level 4 for each message in or out.
constexpr int32_t kLifeCycleLevel = 3;
constexpr int32_t kDetailLevel = 4;
// Keys for dropLines_: drop lines are held back per shown topic, while eviction lines share the
// single key "*", so many topics evicting still yield few lines.
constexpr const char* kDropKind = "MQTT-DROP";
constexpr const char* kEvictKind = "MQTT-EVICT";

// The part of a client id drawn for each connection: 64 bits from the system's generator, in hex.
std::string RandomPart() {
  // RAND_bytes returns 1 on success; any other result falls back to the clock.
  unsigned char bytes[8] = {};
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    // The system's generator failed: the clock's nanoseconds mixed with the process are still
    // different for every connection, if not secret.
    uint64_t fallback = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (static_cast<uint64_t>(::getpid()) << 32);
    // Copies all 8 bytes of the fallback in the machine's byte order, replacing whatever
    // RAND_bytes left.
    std::memcpy(bytes, &fallback, sizeof bytes);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char b : bytes) {
    // High nibble first, so a byte of 171 becomes "ab" and the 8 bytes give 16 characters.
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// A topic as the trace log shows it: at most 120 bytes, control bytes as "?".
std::string Printable(std::string_view text) {
  std::string shown(text.substr(0, 120));
  for (char& c : shown) {
    auto byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above are kept, so UTF-8 topics pass through intact.
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  // A cut topic can reach 123 bytes with the "..." mark.
  if (text.size() > 120) shown += "...";
  return shown;
}

std::string Seconds(std::chrono::milliseconds ms) {
  // Rounds to tenths: 1234 ms gives 12, shown as "1.2 s"; 1950 ms gives 20, shown as "2 s" without
  // a decimal.
  auto tenths = (ms.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " s";
}

// The bounds of one message are the settings'.
RemoteLimits WithMessageBounds(RemoteLimits limits, const SiteSettings& settings) {
  // Publish fits its own message with remote_.Limits().message, so outgoing messages meet the same
  // bounds the census enforces on incoming ones.
  limits.message = {settings.maxMessageBytes, settings.maxCount};
  return limits;
}

}  // namespace

TraceSink ServiceTrace() {
  return
      [](int32_t level, std::string_view text, std::string_view source) { TraceWrite(level, text, source); };
}

// ownTopic_ and remote_ read settings_ rather than the moved-from settings; this relies on
// settings_ being declared before them.
SiteLink::SiteLink(SiteSettings settings, std::string localAddress, TraceSink trace, LinkTiming timing,
                   RemoteLimits limits)
    : settings_(std::move(settings)),
      localAddress_(std::move(localAddress)),
      trace_(std::move(trace)),
      timing_(timing),
      ownTopic_(TopicFor(settings_.site, localAddress_)),
      remote_(settings_.site, WithMessageBounds(limits, settings_)),
      client_(MqttClient::Events{
          [this] { OnConnected(); },
          [this](const std::string& reason) { OnEnded(reason); },
          [this](std::string_view topic, std::string_view payload, size_t size) {
            OnMessage(topic, payload, size);
          },
          [this](const std::string& reason) { OnPublishRefused(reason); },
      }) {
  retryTimer_.setSingleShot(true);
  QObject::connect(&retryTimer_, &QTimer::timeout, [this] { Connect(); });
  staleTimer_.setSingleShot(true);
  // One timer serves two cases: when it fires while connected it was the resync started by
  // OnConnected, otherwise it was the grace time started by OnEnded.
  QObject::connect(&staleTimer_, &QTimer::timeout, [this] {
    DropStale(state_ == State::kConnected ? "not published again after the reconnect" : "grace time over");
  });
  // The seed comes from the topic, so machines of one site draw different jitter.
  jitterSeed_ = static_cast<uint32_t>(std::hash<std::string>{}(ownTopic_));
  // A repeating timer: OnConnected starts it at a jittered first interval, and Republish's
  // start(period) sets the full period from then on.
  QObject::connect(&republishTimer_, &QTimer::timeout, [this] { Republish(); });
  dropLinesTick_.setInterval(1000);
  QObject::connect(&dropLinesTick_, &QTimer::timeout, [this] { TraceHeldBack(dropLines_.Tick()); });
}

SiteLink::~SiteLink() {
  republishTimer_.stop();
  retryTimer_.stop();
  staleTimer_.stop();
  dropLinesTick_.stop();
}

std::string SiteLink::BrokerText() const {
  return (settings_.broker.tls ? "mqtts://" : "") + settings_.broker.Text();
}

std::chrono::milliseconds SiteLink::StaleGrace() const {
  // A nonzero setting wins; otherwise a keepalive of 10 s gives 60000 ms.
  if (timing_.staleGrace.count() > 0) return timing_.staleGrace;
  return std::chrono::milliseconds(6000LL * settings_.keepaliveSeconds);
}

void SiteLink::Start() {
  // A second Start while running would otherwise open a second connection.
  if (state_ != State::kStopped) return;
  trace_(kLifeCycleLevel, "MQTT site " + settings_.site + " as " + localAddress_ + " ...", {});
  // A user of its own per machine is named after the machine's topic; another name is refused
  // every write by the broker's ACL, and the other sites would never see this machine.
  const std::string machineUser = settings_.site + "/" + localAddress_;
  // Only a name containing "/" is taken as a per-machine user; the mismatch is traced, but the
  // connection is still tried.
  if (settings_.username.find('/') != std::string::npos && settings_.username != machineUser) {
    trace_(kErrorLevel,
           "MQTT_USERNAME \"" + Printable(settings_.username) +
               "\" names another machine than this one; a user per "
               "machine is \"" +
               machineUser + "\"",
           {});
  }
  dropLinesTick_.start();
  // Each Start begins the backoff anew.
  nextRetry_ = timing_.firstRetry;
  Connect();
}

void SiteLink::Connect() {
  SetState(State::kConnecting);
  trace_(kLifeCycleLevel, "MQTT connecting to " + BrokerText() + " ...", {});
  std::string password;
  std::string error;
  if (!settings_.passwordFile.empty()) {
    // Read afresh for every attempt, so that a mended file is taken without a restart.
    auto read = ReadPasswordFile(settings_.passwordFile, error);
    // A failed read goes down the path of a failed attempt, so a broken password file is retried
    // on the backoff.
    if (!read) {
      OnEnded(error);
      return;
    }
    password = std::move(*read);
  }
  MqttClient::Options options;
  // A fresh id for each attempt; ClientId shows it even when the attempt fails.
  clientId_ = "vendrake/" + settings_.site + "/" + localAddress_ + "/" + RandomPart();
  options.clientId = clientId_;
  options.maxPayloadBytes = settings_.maxMessageBytes;
  options.broker = settings_.broker;
  options.username = settings_.username;
  options.caFile = settings_.caFile;
  options.keepaliveSeconds = settings_.keepaliveSeconds;
  options.willTopic = ownTopic_;
  // A synchronous failure is treated like an ended connection and schedules a retry.
  if (!client_.Connect(options, password, error)) OnEnded(error);
}

SiteLink::Tally& SiteLink::Tally::operator+=(const Tally& other) {
  reconnects += other.reconnects;
  taken += other.taken;
  malformed += other.malformed;
  tooLarge += other.tooLarge;
  overBound += other.overBound;
  return *this;
}

void SiteLink::OnConnected() {
  // Only connections after the link's first one count as reconnects.
  if (connectedOnce_) ++tally_.reconnects;
  connectedOnce_ = true;
  lastError_.clear();
  nextRetry_ = timing_.firstRetry;
  // Forgets what was sent, so Publish sends on the new connection even if the counts are
  // unchanged.
  published_.reset();
  SetState(State::kConnected);
  trace_(kLifeCycleLevel, "MQTT connected to " + BrokerText() + "!", {});
  client_.Subscribe(kSubscription, 1);
  refusalTold_ = false;
  Publish();
  // The first republish comes at a point of the period drawn for this machine, so that the
  // machines of a site that connected together do not all publish in the same instant after.
  const int period = settings_.republishSeconds * 1000;
  // One step of a linear congruential generator. With a 60 s period the first republish lands
  // between 30000 and 60000 ms: 30000 plus a draw modulo 30001.
  jitterSeed_ = jitterSeed_ * 1103515245u + 12345u;
  republishTimer_.start(period / 2 +
                        static_cast<int>((jitterSeed_ >> 8) % static_cast<uint32_t>(period / 2 + 1)));
  // Machines are stale here only after a lost connection; the shorter wait wins, so 3000 against
  // 60000 restarts the stale timer at 3000 ms.
  if (remote_.StaleCount() > 0) staleTimer_.start(std::min(timing_.resync, StaleGrace()));
}

void SiteLink::OnEnded(const std::string& reason) {
  // Still kConnected at this point, because ScheduleRetry is what sets kWaiting.
  bool wasConnected = state_ == State::kConnected;
  republishTimer_.stop();
  lastError_ = reason;
  if (wasConnected) {
    // Only a lost connection marks machines stale. Failed attempts leave the running grace timer
    // alone, so the grace is counted from the loss.
    remote_.MarkAllStale();
    if (remote_.StaleCount() > 0) staleTimer_.start(StaleGrace());
    trace_(kLifeCycleLevel,
           "MQTT connection to " + BrokerText() + " lost: " + reason + "; " +
               std::to_string(remote_.StaleCount()) + " remote machines stale for " + Seconds(StaleGrace()),
           {});
  } else {
    trace_(kLifeCycleLevel, "MQTT cannot connect to " + BrokerText() + ": " + reason, {});
  }
  ScheduleRetry();
}

void SiteLink::ScheduleRetry() {
  // A stretch of 0 to 25 % from a generator seeded by this machine's topic.
  jitterSeed_ = jitterSeed_ * 1103515245u + 12345u;
  // Stretch of 0 to 255/1024: with 1000 ms and a draw of 128 the wait is 1125 ms, and the next
  // base is 2000, capped at maxRetry.
  auto stretch = nextRetry_.count() * ((jitterSeed_ >> 16) % 256) / 1024;
  std::chrono::milliseconds wait = nextRetry_ + std::chrono::milliseconds(stretch);
  nextRetry_ = std::min(nextRetry_ * 2, timing_.maxRetry);
  retryTimer_.start(wait);
  SetState(State::kWaiting);
  trace_(kLifeCycleLevel, "MQTT next try in " + Seconds(wait), {});
}

void SiteLink::Stop() {
  if (state_ == State::kStopped) return;
  retryTimer_.stop();
  staleTimer_.stop();
  republishTimer_.stop();
  if (client_.IsConnected()) {
    // The empty retained message, sent only while connected, clears this machine at the broker.
    client_.Publish(ownTopic_, {}, 1, true);
    trace_(kDetailLevel, "MQTT <- " + ownTopic_ + " (gone)", {});
  }
  client_.Disconnect();
  // Observers hear each remote machine go to 0.
  remote_.Clear();
  dropLinesTick_.stop();
  // Releases lines still held back, so none are lost with the stop.
  TraceHeldBack(dropLines_.Flush());
  SetState(State::kStopped);
  trace_(kLifeCycleLevel, "MQTT stopped!", {});
}

void SiteLink::TraceHeldBack(const std::vector<TraceLimiter::Held>& held) {
  for (const TraceLimiter::Held& h : held) trace_(kErrorLevel, HeldBackText(h), h.source);
}

void SiteLink::SetLocalCounts(std::vector<AppCount> counts) {
  // Counts of 0 or below are removed: {a:2, b:0} becomes {a:2}, so the comparison in Publish sees
  // only positive counts.
  std::erase_if(counts, [](const AppCount& c) { return c.count <= 0; });
  localCounts_ = std::move(counts);
  // While not connected the counts are only stored; OnConnected publishes them.
  if (state_ == State::kConnected) Publish();
}

void SiteLink::Publish() {
  if (published_ && *published_ == localCounts_) return;
  MachineCounts machine{settings_.site, localAddress_, static_cast<int64_t>(std::time(nullptr)),
                        localCounts_};
  std::vector<std::string> left;
  std::string body = FitMachineCounts(std::move(machine), left, remote_.Limits().message);
  // published_ is updated only on success, so a refused send is tried again on the next change or
  // republish.
  if (client_.Publish(ownTopic_, body, 1, true)) {
    published_ = localCounts_;
    trace_(kDetailLevel, "MQTT <- " + ownTopic_ + " " + body, {});
    if (!left.empty()) {
      trace_(kErrorLevel,
             "MQTT: " + std::to_string(left.size()) +
                 " applications left out of this machine's message, first '" + Printable(left.front()) + "'",
             {});
    }
  }
}

void SiteLink::OnMessage(std::string_view topic, std::string_view payload, size_t size) {
  // An oversized message came without its payload: refused unread.
  auto result = size > settings_.maxMessageBytes
                    ? remote_.Refuse(topic, OversizedReason(size, settings_.maxMessageBytes))
                    : remote_.Apply(topic, payload, Clock::now());
  // Evictions are counted whatever the outcome of the message.
  if (!result.evicted.empty()) {
    evicted_ += result.evicted.size();
    const std::string shown = Printable(topic);
    if (dropLines_.Admit("*", kEvictKind)) {
      // Three evicted machines are shown as the first one "and 2 more".
      const size_t more = result.evicted.size() - 1;
      trace_(kErrorLevel,
             "MQTT-EVICT: the remote census is full; '" + shown + "' took the place of " +
                 result.evicted.front() +
                 (more > 0 ? " and " + std::to_string(more) + " more" : std::string()),
             {});
    }
  }
  switch (result.outcome) {
    case RemoteCensus::Outcome::kDropped: {
      ++dropped_;
      // The first match wins: too large, then over a bound, otherwise malformed.
      ++(size > settings_.maxMessageBytes ? tally_.tooLarge
         : result.overBound               ? tally_.overBound
                                          : tally_.malformed);
      const std::string shown = Printable(topic);
      if (dropLines_.Admit(shown, kDropKind))
        trace_(kErrorLevel, "MQTT-DROP: '" + shown + "'=> " + result.reason, {});
      break;
    }
    case RemoteCensus::Outcome::kUpdated:
    case RemoteCensus::Outcome::kRemoved:
      ++tally_.taken;
      trace_(kDetailLevel,
             "MQTT -> " + Printable(topic) + (size == 0 ? " (gone)" : " " + std::to_string(size) + " bytes"),
             {});
      // Every machine is back after a reconnect: the resync has nothing left to drop.
      if (staleTimer_.isActive() && state_ == State::kConnected && remote_.StaleCount() == 0)
        staleTimer_.stop();
      break;
    case RemoteCensus::Outcome::kOwnSite:
      // Messages from this site are neither tallied nor traced.
      break;
  }
}

void SiteLink::OnPublishRefused(const std::string& reason) {
  // Reported once per connection; OnConnected clears the flag.
  if (refusalTold_) return;
  refusalTold_ = true;
  trace_(kErrorLevel,
         "MQTT: the broker refused this machine's counts on " + ownTopic_ + ": " + reason +
             "; the other sites do not see this machine (with a user per machine, MQTT_USERNAME is \"" +
             settings_.site + "/" + localAddress_ + "\")",
         {});
}

void SiteLink::Republish() {
  // A timeout already queued when the connection ended is ignored.
  if (state_ != State::kConnected) return;
  const auto period = std::chrono::seconds(settings_.republishSeconds);
  // Replaces the jittered first interval with the full period.
  republishTimer_.start(period);
  // Sent again even when unchanged: the retained message at the broker may have been overwritten
  // or removed by someone else since.
  published_.reset();
  Publish();
  // The cutoff is kAgeOutPeriods republish periods before now, and stale machines are included.
  size_t aged = remote_.DropNotHeardSince(Clock::now() - kAgeOutPeriods * period);
  if (aged > 0) {
    agedOut_ += aged;
    trace_(kLifeCycleLevel,
           "MQTT dropped " + std::to_string(aged) + " remote machines not heard from for " +
               Seconds(std::chrono::duration_cast<std::chrono::milliseconds>(kAgeOutPeriods * period)),
           {});
    // Status readers are told that the machine count changed.
    if (onStateChanged) onStateChanged();
  }
}

void SiteLink::DropStale(const char* why) {
  size_t dropped = remote_.DropStale();
  if (dropped > 0) {
    trace_(kLifeCycleLevel, "MQTT dropped " + std::to_string(dropped) + " stale remote machines: " + why, {});
    if (onStateChanged) onStateChanged();
  }
}

void SiteLink::SetState(State state) {
  // Repeating the same state writes no journal entry.
  if (state == state_) return;
  state_ = state;
  stateSince_ = std::chrono::steady_clock::now();
  // Waiting is written as a warning. Since lastError_ is cleared only on connect, a retry's
  // "connecting" entry still carries the last reason.
  journal::Write(state == State::kWaiting ? journal::kWarning : journal::kInfo, "site-link",
                 std::string("Site link ") + StateName(state) + (lastError_.empty() ? "" : ": " + lastError_),
                 {{"LINK_STATE", StateName(state)}, {"SITE", settings_.site}, {"BROKER", BrokerText()},
                  {"LINK_ERROR", lastError_}});
  if (onStateChanged) onStateChanged();
}

SiteLink::Status SiteLink::GetStatus() const {
  Status status;
  status.state = state_;
  status.site = settings_.site;
  status.broker = BrokerText();
  status.lastError = lastError_;
  status.sinceMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stateSince_)
          .count();
  // remainingTime can be negative for an inactive timer, so it is clamped to 0.
  if (state_ == State::kWaiting) status.retryInMs = std::max(0, retryTimer_.remainingTime());
  status.machines = remote_.Machines().size();
  status.stale = remote_.StaleCount();
  if (status.stale > 0 && staleTimer_.isActive())
    status.staleForMs = std::max(0, staleTimer_.remainingTime());
  return status;
}

const char* SiteLink::StateName(State state) {
  switch (state) {
    case State::kStopped:
      return "stopped";
    case State::kConnecting:
      return "connecting";
    case State::kConnected:
      return "connected";
    case State::kWaiting:
      return "waiting";
  }
  // Reached only by a value outside the enum, which is shown as "stopped".
  return "stopped";
}

}  // namespace vendrake::sites
