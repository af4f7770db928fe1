// The census exchange as plain decisions: what this machine does when a datagram arrives, when a
// second passes, when one of its own waits runs out and when a local count changes. No sockets, no
// event loop, no sleeping: the caller hands in the inputs and the time, and the protocol answers
// through its Sink (datagrams to broadcast, census changes, counters) and tells when it wants to
// be woken next. The network manager drives it on the Qt event loop; the simulator drives many of
// them on one simulated clock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "census/census_bounds.h"
#include "census/census_events.h"
#include "census/dispatch.h"
#include "census/local_counts.h"
#include "census/peer_allow_list.h"
#include "census/protocol.h"
#include "census/running_apps.h"
#include "core/message_tally.h"
#include "core/network_counters.h"
#include "support/trace_limiter.h"

namespace vendrake {

class CensusProtocol : private MessageHandler {
 public:
  // What the protocol needs of the world around it, and where its outputs go. Every call is made
  // at once, in the order of the protocol's steps.
  class Sink {
   public:
    virtual ~Sink() = default;
    // Broadcasts one scrambled census datagram. May raise the sending socket's error, which ends
    // the step in hand as it would end it anywhere.
    virtual void Send(std::string_view scrambled) = 0;
    // The datagram as it came from sender, before the census handling: true lets it pass (datagram
    // may be replaced by what it carries), false drops it (the sink counted and told why).
    virtual bool Open(std::string_view& datagram, std::string_view sender) {
      (void)datagram;
      (void)sender;
      return true;
    }
    // Called first by every datagram and every second: makes what the step needs. May raise,
    // which the step traces as its own error.
    virtual void Ready() {}
    // Sends that wait for a later time go out only while this holds (the sockets are open).
    virtual bool Running() const { return true; }
    // The census changes of one datagram, call or round switch, in the order they were made.
    virtual void CensusChanged(std::span<const CountChange> changes) { (void)changes; }
    virtual void CountersChanged(const NetworkCounters& counters) { (void)counters; }
    // Once a second, after the held-back trace lines are told and before the counts of ticks move.
    virtual void Second() {}
    // The first summary after this machine's summary request was taken (its records follow).
    virtual void OnSummaryTaken() {}
    // How many machines the LAN has, where the census is not the one to count them: the first
    // answer copies spread as for that many. None: the machines the census holds (the daemon).
    // The simulator's machines that keep no census of their own give the LAN's size.
    virtual std::optional<int32_t> LanMachines() const { return std::nullopt; }
    // The time of the next wake (NextWakeMs) may have changed.
    virtual void WakeChanged() {}
    // A monotonic clock in ms, and the wall clock in seconds since 1970 (for the lost machines).
    virtual int64_t NowMs() const = 0;
    virtual double WallSeconds() const = 0;
  };

  // census gives the census that this machine's readers see; local gives this machine's own counts,
  // or none while there is none.
  using CensusAccess = std::function<RunningApps&()>;
  using LocalCountsAccess = std::function<const LocalCounts*()>;
  CensusProtocol(Sink& sink, CensusAccess census, LocalCountsAccess local, uint32_t seed);

  // ---- Settings of a run -------------------------------------------------------------------------
  void SetLocalAddress(std::string address) { localAddress_ = std::move(address); }
  const std::string& LocalAddress() const { return localAddress_; }
  // The length of the protocol's second in ms: the ticks come at this interval.
  void SetSecondMs(int ms) { secondMs_ = ms; }
  int SecondMs() const { return secondMs_; }
  void SetBounds(const CensusBounds& bounds) { bounds_ = bounds; }
  void SetAllowedPeers(PeerAllowList peers) { allowedPeers_ = std::move(peers); }
  const PeerAllowList& AllowedPeers() const { return allowedPeers_; }

  // ---- Inputs ------------------------------------------------------------------------------------
  // A datagram arrived from sender. Lets no error out.
  void OnDatagram(std::string_view datagram, std::string_view sender);
  // A second passed. Lets no error out.
  void OnTick();
  // The time NextWakeMs gave has come: every wait that ran out is served, the earliest first.
  void OnWake();
  // A local count changed: filed, told, and sent as an APP_INF (with one repeat later). A name that
  // cannot travel fails with error 5; a failing send lets its error out.
  void RefreshAppInfo(std::string_view appName, int32_t appFigure, int32_t appCount);
  // Changes of the census made beside the LAN exchange: told as the protocol's own are.
  void ReportOutsideChanges(std::span<const CountChange> changes);

  // ---- Steps of a start and a stop (the shell sequences them) ------------------------------------
  // Joining afresh: no countdown, no requester known, a full store of answer copies, no wait.
  void Restart();
  // Drops every wait: the round in hand, the takeover, the summary, the answer copies and repeats.
  void StopPendingSends();
  void SendAppReqSummary();
  void SendAppReq();
  // The goodbye: every count 0, twice.
  void SendMachineDown();
  void SetSummaryTaken(bool taken) { summaryTaken_ = taken; }
  // What the trace limiter holds back, told now (nothing arrives any more).
  void FlushHeldBack() { TraceHeldBack(errorLines_.Flush()); }
  void ResetCounters() { counters_ = {}; }

  // ---- Waits -------------------------------------------------------------------------------------
  // When the protocol wants OnWake next (the Sink's clock); none: it waits for nothing.
  std::optional<int64_t> NextWakeMs() const;
  // The window of a request round closed: the answers gathered take the census's place.
  void CloseRound();
  // The random delay of a takeover ran out: the request goes out unless another came first.
  void OnTakeoverDelay();
  bool TakeoverPending() const { return takeoverAt_.has_value(); }

  // ---- What the window, the read-out and the metrics show ----------------------------------------
  RunningApps& Census() const { return census_(); }
  const NetworkCounters& Counters() const { return counters_; }
  const MessageTally& Tally() const { return tally_; }
  MessageTally& Tally() { return tally_; }
  int32_t RequestCountdown() const { return requestCountdown_; }
  bool SummaryTaken() const { return summaryTaken_; }
  int64_t DroppedOverBounds() const { return droppedOverBounds_; }
  int64_t DroppedNotAllowed() const { return droppedNotAllowed_; }
  int64_t RequestsNotAnswered() const { return requestsNotAnswered_; }
  static constexpr int64_t kLostKeptSeconds = 15 * 60;
  static constexpr size_t kLostKept = 1024;
  std::vector<std::pair<std::string, double>> LostMachines() const;
  int32_t AnswerCopiesLeft() const { return answerCopiesLeft_; }
  const CensusBounds& Bounds() const { return bounds_; }
  bool RoundOpen() const { return round_.has_value(); }
  // Seconds (ticks) since the last round began; an answer heard outside a round this long after it
  // (kMissedRequestAfterTicks) shows a missed request.
  int64_t TicksSinceRound() const { return ticksSinceRound_; }
  static constexpr int64_t kMissedRequestAfterTicks = 10;
  bool RequestIsMine() const { return requestIsMine_; }

  // A level-1 line about what a sender did, unless repeats of its kind are being held back.
  void TraceLimited(std::string_view kind, std::string_view source, const std::string& text);

 private:
  // The handlers of the census messages, called by Dispatch.
  void OnRequest(std::string_view sender) override;
  void OnSummaryRequest(std::string_view sender) override;
  void OnAnswer(std::string_view sender, std::string_view records) override;
  void OnSummaryAnswer(std::string_view sender, std::string_view records) override;
  void OnCountChange(std::string_view sender, std::string_view records) override;
  void PassOverOwn();
  void OnCountdownOver();
  void ApplyReceived(std::string_view sender, std::string_view ipAddress, std::string_view records,
                     std::string_view tag);
  void ReportCensusChanges();
  const LocalCounts* LocalCountsNow() const { return local_ ? local_() : nullptr; }
  void TraceHeldBack(const std::vector<TraceLimiter::Held>& held);
  void SendAppInf(std::string_view appName, int32_t appFigure, int32_t appCount);
  void SendAppRes();
  void SendAppResSummary();
  void SendAnswers(AnswerKind kind);
  void SendText(std::string_view text);
  void AnswerRequest(int32_t copies, bool heard);
  void OpenRound();
  void NoteNotAnswered(std::string_view sender);
  void OnOtherRequest(const std::string& sender);
  void AnswerMissedRequest(std::string_view sender, std::string_view body);
  void SendSummaryLater();
  void SendAnswerCopy();
  void SendInfRepeat(const std::string& app, int32_t appFigure);
  void RepeatAppInfLater(std::string_view appName, int32_t appFigure);
  void NoteLostMachines(const RunningApps& next);
  int32_t MachinesInCensus() const;
  double AnswerSpread() const;
  int RandomMs(double fromSeconds, double toSeconds);
  void CountersChanged() { sink_.CountersChanged(counters_); }

  // The waits: one per kind where a new one replaces the old, a list for the answer copies and
  // one per application for the repeats of a changed count.
  struct Later {
    int64_t due = 0;
    uint64_t order = 0;  // of two waits due at once, the one set first goes first
  };
  Later LaterBy(int delayMs) { return {sink_.NowMs() + delayMs, nextOrder_++}; }
  void WaitsChanged() { sink_.WakeChanged(); }

  Sink& sink_;
  CensusAccess census_;
  LocalCountsAccess local_;
  std::vector<CountChange> pendingChanges_;

  std::string localAddress_;
  int secondMs_ = 1000;
  NetworkCounters counters_;
  int32_t requestCountdown_ = 0;
  bool summaryTaken_ = false;
  CensusBounds bounds_;
  PeerAllowList allowedPeers_;
  int64_t droppedOverBounds_ = 0;
  int64_t droppedNotAllowed_ = 0;
  TraceLimiter errorLines_;
  MessageTally tally_;
  bool datagramTaken_ = false;

  std::optional<RunningApps> round_;
  std::optional<Later> roundCloseAt_;
  int64_t ticksSinceRound_ = kNever;
  int64_t ticksSinceOwnRequest_ = kNever;
  int64_t ticksSinceOtherRequest_ = kNever;
  static constexpr int64_t kNever = 1 << 30;
  int64_t roundAgeTicks_ = 0;
  int64_t roundMostTicks_ = 0;
  int32_t answerCopiesLeft_ = 0;
  int64_t requestsNotAnswered_ = 0;
  std::map<std::string, double> lostMachines_;
  std::string lastRequester_;
  bool requestIsMine_ = false;
  std::string lastOtherRequester_;
  std::optional<Later> takeoverAt_;
  std::optional<Later> summaryAt_;
  std::vector<Later> answerCopiesAt_;
  struct InfRepeat {
    Later at;
    int32_t appFigure = 0;
  };
  std::map<std::string, InfRepeat> infRepeats_;
  uint64_t nextOrder_ = 0;
  std::mt19937 random_;
};

}  // namespace vendrake
