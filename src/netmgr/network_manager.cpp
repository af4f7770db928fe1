#include "netmgr/network_manager.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>

#include "support/config.h"
#include "support/error_track.h"
#include "support/journal.h"
#include "support/registry.h"
#include "support/service_error.h"
#include "support/trace.h"

namespace vendrake {

namespace {

// The number Terminate's first line carries: the instance's address. The instance lives as long as
// the service and survives unloading, so every Terminate of one run of the service shows the same
// number, while a window id would change with every reload of the window.
std::string InstanceNumber(const void* instance) {
  char text[32];
  std::snprintf(text, sizeof text, "%llX",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(instance)));
  return text;
}

}  // namespace

int SecondMs() {
  constexpr int kDefaultMs = 1000;
  const char* value = std::getenv("VENDRAKE_SECOND_MS");
  if (value == nullptr || *value == '\0') return kDefaultMs;
  char* end = nullptr;
  long ms = std::strtol(value, &end, 10);
  if (*end != '\0' || ms <= 0 || ms > 24L * 3600 * 1000) return kDefaultMs;
  return static_cast<int>(ms);
}

NetworkManager::NetworkManager(CensusAccess census, LocalCountsAccess local, DatagramSocketFactory sockets,
                               StatusViewFactory view, CensusObserver* changes, QObject* parent)
    : QObject(parent),
      changes_(changes),
      socketFactory_(std::move(sockets)),
      viewFactory_(std::move(view)),
      core_(*this, std::move(census), std::move(local), std::random_device{}()) {
  wakeTimer_.setSingleShot(true);
  wakeTimer_.setTimerType(Qt::PreciseTimer);
  connect(&wakeTimer_, &QTimer::timeout, this, &NetworkManager::OnWake);
  Load();
}

NetworkManager::~NetworkManager() {
  // The window refers to the manager: it goes first.
  view_.reset();
  tickTimer_.reset();
  receiveSocket_.reset();
  sendSocket_.reset();
}

std::string NetworkManager::Crypt(std::string_view s) { return ::vendrake::Crypt(s); }

bool NetworkManager::IsRunning() const { return loaded_ && receiveSocket_ && receiveSocket_->IsOpen(); }

bool NetworkManager::TickTimerEnabled() const { return tickTimer_ && tickTimer_->isActive(); }

int NetworkManager::TickInterval() const { return tickTimer_ ? tickTimer_->interval() : 0; }

// ---- Loading -----------------------------------------------------------------------------------

void NetworkManager::Load() {
  core_.ResetCounters();
  sendSocket_ = socketFactory_();
  receiveSocket_ = socketFactory_();
  receiveSocket_->onDatagram = [this](std::string_view bytes, std::string_view sender) {
    OnDatagram(bytes, sender);
  };
  receiveSocket_->onDropped = [this](DatagramSocket::Drop drop) {
    ++(drop == DatagramSocket::Drop::kWrongInterface ? core_.Tally().wrongInterface
                                                     : core_.Tally().receiveError);
  };
  tickTimer_ = std::make_unique<QTimer>();
  tickTimer_->setInterval(SecondMs());
  // The protocol's waits are shares of the manager's second as the tick timer keeps it.
  core_.SetSecondMs(tickTimer_->interval());
  connect(tickTimer_.get(), &QTimer::timeout, this, &NetworkManager::OnTick);
  tickTimer_->start();
  loaded_ = true;
  // The window is made last: it reads the counters of the manager it belongs to.
  if (viewFactory_) view_ = viewFactory_(*this);
}

void NetworkManager::EnsureLoaded() {
  if (loaded_) return;
  Load();
}

void NetworkManager::Unload() {
  if (!loaded_) return;
  // A start that still waits for its summary has lost its sockets.
  ++runId_;
  WakeWaitingStarts();
  StopPendingSends();
  view_.reset();
  tickTimer_.reset();
  receiveSocket_.reset();
  sendSocket_.reset();
  core_.ResetCounters();
  loaded_ = false;
}

// ---- Public operations -------------------------------------------------------------------------

void NetworkManager::Initialize(StartDone done) {
  try {
    EnsureLoaded();
    // The sockets are live: the manager runs, or another start waits for its summary. Binding
    // again would fail; the caller's counts go out on the live sockets as they are.
    if (IsRunning()) {
      if (done) done(nullptr);
      return;
    }
    const uint64_t run = ++runId_;

    TraceWrite(level::kLifeCycle, "TCPManager.Initialize() ...");
    core_.SetLocalAddress(
        ToText(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kLocalIpValue, std::string())));
    bool show = ToInt32(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kDisplayMonitorValue, int32_t{0})) != 0;
    if (view_) view_->SetShown(show);
    ReadPeerSettings();
    StartSeal();
    TraceWrite(level::kDetail, FormatText("Initializing UDP {0}:{1} ...", core_.LocalAddress(), kCensusPort));

    // A start that failed at the receiving socket left the sending one bound.
    if (sendSocket_->IsOpen()) sendSocket_->Close();
    sendSocket_->remoteHost = std::string(kBroadcastAddress);
    sendSocket_->remotePort = kCensusPort;
    sendSocket_->Bind(0, core_.LocalAddress());
    core_.SetLocalAddress(sendSocket_->LocalIP());
    TraceWrite(level::kDetail,
               FormatText("Bound to {0}:{1}", core_.LocalAddress(), sendSocket_->LocalPort()));

    receiveSocket_->Bind(kCensusPort, core_.LocalAddress());
    // After every APP_REQ all peers answer at once. Where the system caps the receive buffer below
    // what a burst of answers needs, the manager goes on with what it got and says so once on the
    // service's standard error (the journal); the trace log keeps only the census steps.
    if (int32_t granted = receiveSocket_->ReceiveBufferBytes();
        granted > 0 && granted < kWantedReceiveBufferBytes)
      std::fprintf(stderr,
                   "vendrake: the system granted a receive buffer of %d bytes for port %u (asked for %d); "
                   "a burst of answers from many peers may be lost (raise net.core.rmem_max)\n",
                   granted, static_cast<unsigned>(kCensusPort), kWantedReceiveBufferBytes);

    try {
      if (sendSocket_->IsOpen()) {
        TraceWrite(level::kDetail, "Sending dummy data...");
        sendSocket_->SendData(kDummyDatagram);
      }
    } catch (...) {
      // The dummy only wakes the path to the network; its failure is of no consequence.
    }

    core_.Restart();
    tickTimer_->start();
    TraceWrite(level::kLifeCycle, "UDP Initialized!");

    SendAppReqSummary();
    // The start waits for the peers' totals without holding the event loop: datagrams, ticks and
    // other clients' calls are served meanwhile, and the caller hears the end from ContinueStart.
    WaitingStart start{run, !core_.SummaryTaken(), std::move(done), std::make_unique<QTimer>()};
    start.timer->setSingleShot(true);
    start.timer->setTimerType(Qt::PreciseTimer);
    connect(start.timer.get(), &QTimer::timeout, this, [this, run] { ContinueStart(run); });
    if (core_.SummaryTaken()) {
      start.timer->start(0);
    } else {
      TraceWrite(level::kDetail, "Waiting 1 second...");
      start.timer->start(SecondMs());
    }
    starts_.push_back(std::move(start));
  } catch (const ServiceError& e) {
    std::exception_ptr failed;
    try {
      ErrTrack(e, "TCP-Initialize");
    } catch (...) {
      failed = std::current_exception();
    }
    if (done) done(failed);
  }
}

void NetworkManager::ContinueStart(uint64_t run) {
  auto it = std::find_if(starts_.begin(), starts_.end(), [&](const WaitingStart& s) { return s.run == run; });
  if (it == starts_.end()) return;
  WaitingStart start = std::move(*it);
  starts_.erase(it);
  // The timer is this call's sender: it goes once the call is over.
  start.timer.release()->deleteLater();

  std::exception_ptr failed;
  bool joined = true;
  try {
    try {
      if (start.waited) TraceWrite(level::kDetail, "Continue!");
      if (start.run != runId_) {
        // Terminate or Unload ended this start while it waited. If a later start has the sockets
        // live again, that one carries on; otherwise there is nothing left to start.
        if (!IsRunning())
          throw ServiceError(sckerr::kNotConnected, std::string(kAppTitle),
                             "The network manager was stopped while it started");
        joined = false;
      } else {
        // Summaries arriving from now on are late answers: the request cycle rebuilds the census.
        core_.SetSummaryTaken(true);
        SendAppReq();
        TraceWrite(level::kLifeCycle, "TCPManager.Initialize exit!");
      }
    } catch (const ServiceError& e) {
      ErrTrack(e, "TCP-Initialize");
    }
    if (joined && onRunningChanged) onRunningChanged(true);
  } catch (...) {
    failed = std::current_exception();
  }
  if (start.done) start.done(failed);
}

void NetworkManager::WakeWaitingStarts() {
  for (WaitingStart& start : starts_) start.timer->start(0);
}

void NetworkManager::ReadPeerSettings() {
  core_.SetBounds(ReadCensusBounds());
  std::vector<std::string> rejected;
  core_.SetAllowedPeers(PeerAllowList::Parse(
      ToText(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kAllowedPeersValue, std::string())), &rejected));
  for (const std::string& entry : rejected)
    TraceWrite(level::kError,
               FormatText("ALLOWED_PEERS: '{0}' is neither an address nor a network; left out", entry));
  // A list that was meant to restrict and reads as nothing takes no peer, never every peer.
  if (core_.AllowedPeers().TakesNoOne())
    TraceWrite(level::kError,
               "ALLOWED_PEERS holds no address that reads: only this machine's own datagrams are taken");
}

void NetworkManager::Terminate() {
  EnsureLoaded();
  TraceWrite(level::kLifeCycle, "Terminating TCP-Manager ... " + InstanceNumber(this));
  if (IsRunning() && onRunningChanged) {
    try {
      onRunningChanged(false);
    } catch (...) {
      // Nothing stops the manager from stopping.
    }
  }
  // From here on nothing reaches the caller: every step runs whatever the one before it did.
  // A start still waiting for its summary has lost its sockets.
  ++runId_;
  WakeWaitingStarts();
  StopPendingSends();
  try {
    tickTimer_->stop();
    TraceWrite(level::kDetail, "TIC disabled!");
  } catch (...) {
  }
  try {
    SendMachineDown();
  } catch (...) {
  }
  try {
    TraceWrite(level::kDetail, "Closing WinSockSend...");
    sendSocket_->Close();
  } catch (...) {
  }
  try {
    TraceWrite(level::kDetail, "Closing WinSockReceive...");
    receiveSocket_->Close();
  } catch (...) {
  }
  try {
    // Nothing arrives any more: what was held back is told now.
    core_.FlushHeldBack();
  } catch (...) {
  }
  try {
    TraceWrite(level::kLifeCycle, "WinSock closed!");
  } catch (...) {
  }
}

void NetworkManager::RefreshAppInfo(std::string_view appName, int32_t appFigure, int32_t appCount) {
  EnsureLoaded();
  core_.RefreshAppInfo(appName, appFigure, appCount);
}

void NetworkManager::ReportOutsideChanges(std::span<const CountChange> changes) {
  core_.ReportOutsideChanges(changes);
}

// ---- Event handlers ----------------------------------------------------------------------------

void NetworkManager::OnDatagram(std::string_view datagram, std::string_view sender) {
  core_.OnDatagram(datagram, sender);
}

void NetworkManager::OnTick() { core_.OnTick(); }

void NetworkManager::CloseRound() { core_.CloseRound(); }

void NetworkManager::OnTakeoverDelay() { core_.OnTakeoverDelay(); }

void NetworkManager::OnWake() { core_.OnWake(); }

// ---- What the protocol asks of the shell -------------------------------------------------------

void NetworkManager::Send(std::string_view scrambled) { sendSocket_->SendData(Wire(std::string(scrambled))); }

bool NetworkManager::Open(std::string_view& datagram, std::string_view sender) {
  return !seal_.On() || Unseal(datagram, sender);
}

void NetworkManager::CensusChanged(std::span<const CountChange> changes) {
  if (view_) view_->OnCensusChanged(changes);
  if (changes_) changes_->OnCensusChanged(changes);
}

void NetworkManager::OnSummaryTaken() {
  // The start that asked for it goes on, once this datagram is done with.
  WakeWaitingStarts();
}

void NetworkManager::CountersChanged(const NetworkCounters& counters) {
  if (view_) view_->ShowCounters(counters);
}

void NetworkManager::WakeChanged() {
  std::optional<int64_t> next = core_.NextWakeMs();
  if (!next) {
    wakeTimer_.stop();
    return;
  }
  wakeTimer_.start(static_cast<int>(std::clamp<int64_t>(*next - NowMs(), 0, INT32_MAX)));
}

int64_t NetworkManager::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double NetworkManager::WallSeconds() const {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vendrake
