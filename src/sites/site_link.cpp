#include "sites/site_link.h"

#include <algorithm>
#include <ctime>
#include <functional>

#include "support/trace.h"

namespace vendrake::sites {
namespace {

// The trace log's levels that the link writes at.
constexpr int32_t kErrorLevel = 1;
constexpr int32_t kLifeCycleLevel = 3;
constexpr int32_t kDetailLevel = 4;
constexpr const char* kDropKind = "MQTT-DROP";

// A topic as the trace log shows it: at most 120 bytes, control bytes as "?".
std::string Printable(std::string_view text) {
  std::string shown(text.substr(0, 120));
  for (char& c : shown) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  if (text.size() > 120) shown += "...";
  return shown;
}

std::string Seconds(std::chrono::milliseconds ms) {
  auto tenths = (ms.count() + 50) / 100;
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + " s";
}

}  // namespace

TraceSink ServiceTrace() {
  return [](int32_t level, std::string_view text, std::string_view source) { TraceWrite(level, text, source); };
}

SiteLink::SiteLink(SiteSettings settings, std::string localAddress, TraceSink trace, LinkTiming timing,
                   RemoteLimits limits)
    : settings_(std::move(settings)),
      localAddress_(std::move(localAddress)),
      trace_(std::move(trace)),
      timing_(timing),
      ownTopic_(TopicFor(settings_.site, localAddress_)),
      remote_(settings_.site, limits),
      client_(MqttClient::Events{
          [this] { OnConnected(); },
          [this](const std::string& reason) { OnEnded(reason); },
          [this](std::string_view topic, std::string_view payload) { OnMessage(topic, payload); },
      }) {
  retryTimer_.setSingleShot(true);
  QObject::connect(&retryTimer_, &QTimer::timeout, [this] { Connect(); });
  staleTimer_.setSingleShot(true);
  QObject::connect(&staleTimer_, &QTimer::timeout, [this] {
    DropStale(state_ == State::kConnected ? "not published again after the reconnect" : "grace time over");
  });
  jitterSeed_ = static_cast<uint32_t>(std::hash<std::string>{}(ownTopic_));
  dropLinesTick_.setInterval(1000);
  QObject::connect(&dropLinesTick_, &QTimer::timeout, [this] { TraceHeldBack(dropLines_.Tick()); });
}

SiteLink::~SiteLink() {
  retryTimer_.stop();
  staleTimer_.stop();
  dropLinesTick_.stop();
}

std::string SiteLink::BrokerText() const {
  return (settings_.broker.tls ? "mqtts://" : "") + settings_.broker.Text();
}

std::chrono::milliseconds SiteLink::StaleGrace() const {
  if (timing_.staleGrace.count() > 0) return timing_.staleGrace;
  return std::chrono::milliseconds(6000LL * settings_.keepaliveSeconds);
}

void SiteLink::Start() {
  if (state_ != State::kStopped) return;
  trace_(kLifeCycleLevel, "MQTT site " + settings_.site + " as " + localAddress_ + " ...", {});
  dropLinesTick_.start();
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
    if (!read) {
      OnEnded(error);
      return;
    }
    password = std::move(*read);
  }
  MqttClient::Options options;
  options.clientId = "vendrake/" + settings_.site + "/" + localAddress_;
  options.broker = settings_.broker;
  options.username = settings_.username;
  options.caFile = settings_.caFile;
  options.keepaliveSeconds = settings_.keepaliveSeconds;
  options.willTopic = ownTopic_;
  if (!client_.Connect(options, password, error)) OnEnded(error);
}

void SiteLink::OnConnected() {
  lastError_.clear();
  nextRetry_ = timing_.firstRetry;
  published_.reset();
  SetState(State::kConnected);
  trace_(kLifeCycleLevel, "MQTT connected to " + BrokerText() + "!", {});
  client_.Subscribe(kSubscription, 1);
  Publish();
  if (remote_.StaleCount() > 0) staleTimer_.start(std::min(timing_.resync, StaleGrace()));
}

void SiteLink::OnEnded(const std::string& reason) {
  bool wasConnected = state_ == State::kConnected;
  lastError_ = reason;
  if (wasConnected) {
    remote_.MarkAllStale();
    if (remote_.StaleCount() > 0) staleTimer_.start(StaleGrace());
    trace_(kLifeCycleLevel,
           "MQTT connection to " + BrokerText() + " lost: " + reason + "; " + std::to_string(remote_.StaleCount()) +
               " remote machines stale for " + Seconds(StaleGrace()),
           {});
  } else {
    trace_(kLifeCycleLevel, "MQTT cannot connect to " + BrokerText() + ": " + reason, {});
  }
  ScheduleRetry();
}

void SiteLink::ScheduleRetry() {
  // A stretch of 0 to 25 % from a generator seeded by this machine's topic.
  jitterSeed_ = jitterSeed_ * 1103515245u + 12345u;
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
  if (client_.IsConnected()) {
    client_.Publish(ownTopic_, {}, 1, true);
    trace_(kDetailLevel, "MQTT <- " + ownTopic_ + " (gone)", {});
  }
  client_.Disconnect();
  remote_.Clear();
  dropLinesTick_.stop();
  TraceHeldBack(dropLines_.Flush());
  SetState(State::kStopped);
  trace_(kLifeCycleLevel, "MQTT stopped!", {});
}

void SiteLink::TraceHeldBack(const std::vector<TraceLimiter::Held>& held) {
  for (const TraceLimiter::Held& h : held) trace_(kErrorLevel, HeldBackText(h), h.source);
}

void SiteLink::SetLocalCounts(std::vector<AppCount> counts) {
  std::erase_if(counts, [](const AppCount& c) { return c.count <= 0; });
  localCounts_ = std::move(counts);
  if (state_ == State::kConnected) Publish();
}

void SiteLink::Publish() {
  if (published_ && *published_ == localCounts_) return;
  MachineCounts machine{settings_.site, localAddress_, static_cast<int64_t>(std::time(nullptr)), localCounts_};
  std::vector<std::string> left;
  std::string body = FitMachineCounts(std::move(machine), left);
  if (client_.Publish(ownTopic_, body, 1, true)) {
    published_ = localCounts_;
    trace_(kDetailLevel, "MQTT <- " + ownTopic_ + " " + body, {});
    if (!left.empty()) {
      trace_(kErrorLevel,
             "MQTT: " + std::to_string(left.size()) + " applications left out of this machine's message, first '" +
                 Printable(left.front()) + "'",
             {});
    }
  }
}

void SiteLink::OnMessage(std::string_view topic, std::string_view payload) {
  auto result = remote_.Apply(topic, payload);
  switch (result.outcome) {
    case RemoteCensus::Outcome::kDropped: {
      ++dropped_;
      const std::string shown = Printable(topic);
      if (dropLines_.Admit(shown, kDropKind))
        trace_(kErrorLevel, "MQTT-DROP: '" + shown + "'=> " + result.reason, {});
      break;
    }
    case RemoteCensus::Outcome::kUpdated:
    case RemoteCensus::Outcome::kRemoved:
      trace_(kDetailLevel,
             "MQTT -> " + Printable(topic) + (payload.empty() ? " (gone)" : " " + std::to_string(payload.size()) + " bytes"),
             {});
      // Every machine is back after a reconnect: the resync has nothing left to drop.
      if (staleTimer_.isActive() && state_ == State::kConnected && remote_.StaleCount() == 0) staleTimer_.stop();
      break;
    case RemoteCensus::Outcome::kOwnSite:
      break;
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
  if (state == state_) return;
  state_ = state;
  stateSince_ = std::chrono::steady_clock::now();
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
  return "stopped";
}

}  // namespace vendrake::sites
