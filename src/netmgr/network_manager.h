// The network manager: the service's one participant in the census exchange. Owns the two
// datagram sockets, the one-second tick timer and the message counters; runs on the one event
// loop. A datagram goes from the receiving socket to OnDatagram, through the parser and Dispatch
// to the handler of its kind (OnRequest, OnAnswer, ...), into the census; the census changes it
// made go to the census observer in one batch.
#pragma once

#include <QObject>
#include <QTimer>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "census/census_bounds.h"
#include "census/census_events.h"
#include "census/dispatch.h"
#include "census/local_counts.h"
#include "census/peer_allow_list.h"
#include "census/protocol.h"
#include "census/running_apps.h"
#include "netmgr/datagram_socket.h"
#include "netmgr/message_tally.h"
#include "netmgr/network_counters.h"
#include "netmgr/status_view.h"
#include "seal/lan_seal.h"
#include "support/trace_limiter.h"

namespace vendrake {

class NetworkManager : public QObject, private MessageHandler {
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
  std::string LocalIP() const { return localAddress_; }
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
  bool TakeoverPending() const { return takeoverTimer_.isActive(); }

  // Changes of the census made beside the LAN exchange (other sites' machines, filed by the sites'
  // link): told to the window and to whoever follows the census, as the manager's own are.
  void ReportOutsideChanges(std::span<const CountChange> changes);
  // Called when the manager has joined the exchange (the end of a successful Initialize) with
  // true, and with false when a Terminate of a running manager begins.
  std::function<void(bool running)> onRunningChanged;

  // What the status window and the census read-out show.
  RunningApps& Census() { return census_(); }
  const NetworkCounters& Counters() const { return counters_; }
  // Datagrams sent, received and dropped since the manager was made, by kind and reason.
  const MessageTally& Tally() const { return tally_; }
  int32_t RequestCountdown() const { return requestCountdown_; }
  bool SummaryTaken() const { return summaryTaken_; }
  bool IsRunning() const;  // the sockets are open
  // What the manager keeps out of the census: records over its bounds, and datagrams of senders
  // outside ALLOWED_PEERS. The bounds and the list as the last Initialize read them.
  int64_t DroppedOverBounds() const { return droppedOverBounds_; }
  int64_t DroppedNotAllowed() const { return droppedNotAllowed_; }
  // Requests heard and not answered because more came than this machine answers in a second.
  int64_t RequestsNotAnswered() const { return requestsNotAnswered_; }
  // The LAN machines that a request round dropped without their goodbye (no answer came), with
  // when (seconds since 1970), for kLostKeptSeconds: a machine whose last instance ended, or whose
  // service stopped in order, said so and is not among them. At most kLostKept, the latest.
  static constexpr int64_t kLostKeptSeconds = 15 * 60;
  static constexpr size_t kLostKept = 1024;
  std::vector<std::pair<std::string, double>> LostMachines() const;
  // The answer copies this machine may still send before the next tick gives more.
  int32_t AnswerCopiesLeft() const { return answerCopiesLeft_; }
  const CensusBounds& Bounds() const { return bounds_; }
  // The seal of the LAN as the last Initialize set it up (off without LAN_KEYRING).
  const LanSeal& Seal() const { return seal_; }
  StatusView* View() const { return view_.get(); }
  // The tick timer as it stands: enabled, and its interval in ms (the manager's second at load).
  bool TickTimerEnabled() const;
  int TickInterval() const;
  // A request round is open: its answers are being gathered beside the census.
  bool RoundOpen() const { return round_.has_value(); }
  // This machine sent the last request heard and keeps the 45-second countdown.
  bool RequestIsMine() const { return requestIsMine_; }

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
  // The handlers of the census messages, called by Dispatch.
  void OnRequest(std::string_view sender) override;
  void OnSummaryRequest(std::string_view sender) override;
  void OnAnswer(std::string_view sender, std::string_view records) override;
  void OnSummaryAnswer(std::string_view sender, std::string_view records) override;
  void OnCountChange(std::string_view sender, std::string_view records) override;
  // Our own broadcast of a kind that we do not take back came back: counted as such.
  void PassOverOwn();
  // The request countdown ran out.
  void OnCountdownOver();
  // Applies the records of a message from sender, filed under ipAddress (empty for a summary);
  // tag names the message kind in the trace line of records dropped over the bounds.
  void ApplyReceived(std::string_view sender, std::string_view ipAddress, std::string_view records,
                     std::string_view tag);
  // Hands the census changes gathered since the last call to the view and the observer.
  void ReportCensusChanges();
  const LocalCounts* LocalCountsNow() const { return local_ ? local_() : nullptr; }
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
  // A level-1 line about what a sender did, unless repeats of its kind are being held back.
  void TraceLimited(std::string_view kind, std::string_view source, const std::string& text);
  // Writes what the limiter held back: the counts of lines not written, one line per kind.
  void TraceHeldBack(const std::vector<TraceLimiter::Held>& held);
  void SendAppReq();
  void SendAppReqSummary();
  void SendAppInf(std::string_view appName, int32_t appFigure, int32_t appCount);
  void SendAppRes();
  void SendAppResSummary();
  void SendMachineDown();
  // Traces and sends every text of one answer list; the error of a record that fits no message
  // is raised after the others went out.
  void SendAnswers(AnswerKind kind);
  void SendText(std::string_view text);

  // What keeps the census whole under loss; nothing here changes a message.
  // Answers a request now and sends `copies` - 1 copies later, each built afresh.
  // A request not heard (only inferred from the answers of others) is not counted as answered.
  void AnswerRequest(int32_t copies, bool heard);
  // One more copy of this machine's answer, delayMs from now, if the manager still runs then.
  void SendAnswerCopyLater(int delayMs);
  // A request was heard: the answers of its round are gathered beside the census, which readers go
  // on seeing whole, and take its place when the round's window closes.
  void OpenRound();
  // A request found too few answer copies left: counted and told (rate-limited).
  void NoteNotAnswered(std::string_view sender);
  // A request of another machine: the countdown, and the tie-break after two requests at once.
  void OnOtherRequest(const std::string& sender);
  // An answer heard outside any round means this machine missed the request: it answers too.
  void AnswerMissedRequest(std::string_view sender, std::string_view body);
  void SendSummaryLater();
  void RepeatAppInfLater(std::string_view appName, int32_t appFigure);
  // Distinct machines of the LAN in the census, this one included.
  int32_t MachinesInCensus() const;
  // The spread of this machine's first answer copy, as a share of the manager's second.
  double AnswerSpread() const;
  // A random time between the two, in ms of the manager's second as the tick timer keeps it.
  int RandomMs(double fromSeconds, double toSeconds);
  int SecondOfTickMs() const;
  void StopPendingSends();

  // A counter moved: the window shows it.
  void CountersChanged();

  CensusAccess census_;
  LocalCountsAccess local_;
  CensusObserver* changes_;
  // The census changes of the datagram or call in hand, reported together when it is done.
  std::vector<CountChange> pendingChanges_;
  DatagramSocketFactory socketFactory_;
  StatusViewFactory viewFactory_;

  // The sockets, the tick timer, the counters and the view: they exist while the manager is loaded.
  bool loaded_ = false;
  std::unique_ptr<DatagramSocket> sendSocket_;
  std::unique_ptr<DatagramSocket> receiveSocket_;
  std::unique_ptr<QTimer> tickTimer_;
  NetworkCounters counters_;
  std::unique_ptr<StatusView> view_;

  // Fields: they keep their values across unloading.
  std::string localAddress_;
  int32_t requestCountdown_ = 0;
  bool summaryTaken_ = false;
  CensusBounds bounds_;
  PeerAllowList allowedPeers_;
  int64_t droppedOverBounds_ = 0;
  int64_t droppedNotAllowed_ = 0;
  TraceLimiter errorLines_;
  MessageTally tally_;
  LanSeal seal_;
  std::string unsealed_;  // the classic datagram inside the sealed one in hand
  // The datagram in hand was handled by its kind (its handler did not pass it over as our own).
  bool datagramTaken_ = false;

  // The request rounds: the census being built, when the last one began, who asked last.
  std::optional<RunningApps> round_;
  QTimer roundTimer_;
  // Ticks since the last round began, since this machine's last request and since another
  // machine's: a collision is two requests within one tick.
  int64_t ticksSinceRound_ = kNever;
  int64_t ticksSinceOwnRequest_ = kNever;
  int64_t ticksSinceOtherRequest_ = kNever;
  static constexpr int64_t kNever = 1 << 30;
  // Ticks since the open round began, and the tick at which it closes whatever requests come.
  int64_t roundAgeTicks_ = 0;
  int64_t roundMostTicks_ = 0;
  // The answer copies this machine may still send before the next tick adds more.
  int32_t answerCopiesLeft_ = 0;
  int64_t requestsNotAnswered_ = 0;
  void NoteLostMachines(const RunningApps& next);
  std::map<std::string, double> lostMachines_;  // by address: when the round dropped it
  std::string lastRequester_;
  bool requestIsMine_ = false;
  std::string lastOtherRequester_;
  // Sends held back by a random delay, cancelled when another machine does it first.
  QTimer takeoverTimer_;
  QTimer summaryTimer_;
  std::set<std::string> infRepeats_;
  std::mt19937 random_;

  // Every start, Terminate and Unload opens a new run; a waiting start, and a send held back by a
  // delay, see that their own run was ended meanwhile.
  uint64_t runId_ = 0;
  std::vector<WaitingStart> starts_;
};

// The length of the manager's second in milliseconds: VENDRAKE_SECOND_MS, else 1000.
int SecondMs();

}  // namespace vendrake
