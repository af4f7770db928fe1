// The network manager: the service's one participant in the census exchange, the Qt shell around
// the exchange's decisions (CensusProtocol). Owns the two datagram sockets, the one-second tick
// timer, the timer of the protocol's waits, the seal and the status window; runs on the one event
// loop. A datagram goes from the receiving socket to OnDatagram and on to the protocol, which
// files it in the census; the census changes it made go to the census observer in one batch.
#pragma once

#include <QObject>
#include <QTimer>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "census/census_bounds.h"
#include "census/census_events.h"
#include "census/local_counts.h"
#include "census/protocol.h"
#include "census/running_apps.h"
#include "core/census_protocol.h"
#include "core/message_tally.h"
#include "core/network_counters.h"
#include "netmgr/datagram_socket.h"
#include "netmgr/status_view.h"
#include "seal/lan_seal.h"

namespace vendrake {

class NetworkManager : public QObject, private CensusProtocol::Sink {
  Q_OBJECT

 public:
  // census gives the service's RunningApps, creating it on first use.
  using CensusAccess = std::function<RunningApps&()>;
  // local gives this machine's own counts (the life list), or none while there is none. They are
  // the authority on what runs here: answers are built from them, and the census's own records
  // are filed again from them whenever the census is cleared.
  using LocalCountsAccess = std::function<const LocalCounts*()>;

  // changes hears every change of a count in the census, one batch per datagram, per round switch
  // and per local refresh; none: nobody listens. The view, while loaded, hears them first.
  NetworkManager(CensusAccess census, LocalCountsAccess local,
                 DatagramSocketFactory sockets = CreateUdpSocket, StatusViewFactory view = nullptr,
                 CensusObserver* changes = nullptr, QObject* parent = nullptr);
  ~NetworkManager() override;

  // How a start ends: with nothing once the manager has joined the exchange, with the error that
  // ended it otherwise.
  using StartDone = std::function<void(std::exception_ptr failed)>;

  // Public operations.
  // Opens both sockets and joins the exchange. The start then waits up to the manager's second
  // for the first summary, while the event loop goes on serving everything else, and done hears
  // its end; done hears a start that fails before the wait, or a call while the sockets are live
  // (running, or another start waiting for its summary), before Initialize returns, the latter
  // with nothing and without touching the sockets. A start that Terminate or Unload ends while it
  // waits ends with an error, unless a later start has the sockets live again by then.
  void Initialize(StartDone done);
  // A start is waiting for its first summary.
  bool StartWaiting() const { return !starts_.empty(); }
  // Announces the shut-down, stops the tick timer and closes both sockets. Raises nothing after its first
  // line.
  void Terminate();
  std::string LocalIP() const { return core_.LocalAddress(); }
  void RefreshAppInfo(std::string_view appName, int32_t appFigure, int32_t appCount);
  static std::string Crypt(std::string_view s);

  // Unloading destroys the window and the controls; the instance and its fields remain, and the
  // next use loads them again in their initial state.
  void Unload();
  bool IsLoaded() const { return loaded_; }

  // Event handlers. None lets an error out: they run straight from the event loop.
  // A datagram arrived on the receiving socket from sender.
  void OnDatagram(std::string_view bytes, std::string_view sender);
  void OnTick();
  // The window of a request round closed: the answers gathered take the census's place.
  void CloseRound();
  // The random delay of a takeover ran out: the request goes out unless another came first.
  void OnTakeoverDelay();
  bool TakeoverPending() const { return core_.TakeoverPending(); }

  // Changes of the census made beside the LAN exchange (other sites' machines, filed by the sites'
  // link): told to the window and to whoever follows the census, as the manager's own are.
  void ReportOutsideChanges(std::span<const CountChange> changes);
  // Called when the manager has joined the exchange (the end of a successful Initialize) with
  // true, and with false when a Terminate of a running manager begins.
  std::function<void(bool running)> onRunningChanged;

  // What the status window and the census read-out show.
  RunningApps& Census() { return core_.Census(); }
  const NetworkCounters& Counters() const { return core_.Counters(); }
  // Datagrams sent, received and dropped since the manager was made, by kind and reason.
  const MessageTally& Tally() const { return core_.Tally(); }
  int32_t RequestCountdown() const { return core_.RequestCountdown(); }
  bool SummaryTaken() const { return core_.SummaryTaken(); }
  bool IsRunning() const;  // the sockets are open
  // What the manager keeps out of the census: records over its bounds, and datagrams of senders
  // outside ALLOWED_PEERS. The bounds and the list as the last Initialize read them.
  int64_t DroppedOverBounds() const { return core_.DroppedOverBounds(); }
  int64_t DroppedNotAllowed() const { return core_.DroppedNotAllowed(); }
  // Requests heard and not answered because more came than this machine answers in a second.
  int64_t RequestsNotAnswered() const { return core_.RequestsNotAnswered(); }
  // The LAN machines that a request round dropped without their goodbye (no answer came), with
  // when (seconds since 1970), for kLostKeptSeconds: a machine whose last instance ended, or whose
  // service stopped in order, said so and is not among them. At most kLostKept, the latest.
  static constexpr int64_t kLostKeptSeconds = CensusProtocol::kLostKeptSeconds;
  static constexpr size_t kLostKept = CensusProtocol::kLostKept;
  std::vector<std::pair<std::string, double>> LostMachines() const { return core_.LostMachines(); }
  // The answer copies this machine may still send before the next tick gives more.
  int32_t AnswerCopiesLeft() const { return core_.AnswerCopiesLeft(); }
  const CensusBounds& Bounds() const { return core_.Bounds(); }
  // The seal of the LAN as the last Initialize set it up (off without LAN_KEYRING).
  const LanSeal& Seal() const { return seal_; }
  StatusView* View() const { return view_.get(); }
  // The tick timer as it stands: enabled, and its interval in ms (the manager's second at load).
  bool TickTimerEnabled() const;
  int TickInterval() const;
  // A request round is open: its answers are being gathered beside the census.
  bool RoundOpen() const { return core_.RoundOpen(); }
  // This machine sent the last request heard and keeps the 45-second countdown.
  bool RequestIsMine() const { return core_.RequestIsMine(); }

 private:
  void Load();
  void EnsureLoaded();
  // A start waiting for its summary: its run, and who hears its end. Its timer runs out when the
  // manager's second is over, and at once when the summary came or the run was ended.
  struct WaitingStart {
    uint64_t run = 0;
    bool waited = false;  // it said it waits: no summary had come when its request went out
    StartDone done;
    std::unique_ptr<QTimer> timer;
  };
  // The wait of run is over: the start goes on and its caller hears how it ended.
  void ContinueStart(uint64_t run);
  // Every waiting start goes on at the next turn of the event loop: its summary came, or Terminate
  // or Unload ended its run.
  void WakeWaitingStarts();
  // What the protocol asks of the shell (CensusProtocol::Sink).
  void Send(std::string_view scrambled) override;
  bool Open(std::string_view& datagram, std::string_view sender) override;
  bool Running() const override { return IsRunning(); }
  void Ready() override { EnsureLoaded(); }
  void OnSummaryTaken() override;
  void CensusChanged(std::span<const CountChange> changes) override;
  void CountersChanged(const NetworkCounters& counters) override;
  void Second() override { TickSeal(); }
  void WakeChanged() override;
  int64_t NowMs() const override;
  double WallSeconds() const override;
  // The protocol's waits that ran out.
  void OnWake();
  // Reads ALLOWED_PEERS and the census bounds for this run.
  void ReadPeerSettings();
  // The seal of the LAN (network_manager_seal.cpp). Reads LAN_KEYRING and its companions for this
  // run; raises the keyring's error when one is named that cannot be used: the manager then does
  // not join rather than speak plain.
  void StartSeal();
  // With the seal on: replaces datagram by the classic datagram inside and returns true, or counts
  // and traces why it is dropped and returns false. A plain datagram passes only in migration mode,
  // from a sender ALLOWED_PEERS names.
  bool Unseal(std::string_view& datagram, std::string_view sender);
  // Once a second: the keyring read again when its file changed.
  void TickSeal();
  // What goes on the wire for a classic datagram: itself, or its sealed form.
  std::string Wire(std::string classic);
  // The steps of a start and a stop, as the protocol takes them.
  void SendAppReq() { core_.SendAppReq(); }
  void SendAppReqSummary() { core_.SendAppReqSummary(); }
  void SendMachineDown() { core_.SendMachineDown(); }
  void StopPendingSends() { core_.StopPendingSends(); }
  void TraceLimited(std::string_view kind, std::string_view source, const std::string& text) {
    core_.TraceLimited(kind, source, text);
  }

  CensusObserver* changes_;
  DatagramSocketFactory socketFactory_;
  StatusViewFactory viewFactory_;

  // The sockets, the tick timer and the view: they exist while the manager is loaded.
  bool loaded_ = false;
  std::unique_ptr<DatagramSocket> sendSocket_;
  std::unique_ptr<DatagramSocket> receiveSocket_;
  std::unique_ptr<QTimer> tickTimer_;
  std::unique_ptr<StatusView> view_;

  // The exchange's decisions and what they keep (the census's rounds, the countdown, the counters);
  // its fields keep their values across unloading, except the counters.
  CensusProtocol core_;
  // Wakes the protocol when the earliest of its waits runs out.
  QTimer wakeTimer_;
  LanSeal seal_;
  std::string unsealed_;  // the classic datagram inside the sealed one in hand

  // Every start, Terminate and Unload opens a new run; a waiting start sees that its own run was
  // ended meanwhile (the protocol drops the sends it held back for a delay itself).
  uint64_t runId_ = 0;
  std::vector<WaitingStart> starts_;
};

// The length of the manager's second in milliseconds: VENDRAKE_SECOND_MS, else 1000.
int SecondMs();

}  // namespace vendrake
