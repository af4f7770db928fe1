#include "core/census_protocol.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <set>
#include <unordered_set>

#include "support/error_track.h"
#include "support/journal.h"
#include "support/service_error.h"
#include "support/trace.h"

namespace vendrake {

namespace {

// Seconds until the next APP_REQ: after our own request, and after hearing another machine's.
// The other machines wait twice as long, so that one requester at a time keeps the cycle going.
constexpr int32_t kOwnRequestSeconds = 45;
constexpr int32_t kPeerRequestSeconds = 90;

// The description of whatever was thrown, for the trace entries of the event handlers.
std::string DescriptionOf(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const ServiceError& e) {
    return e.description;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

// A count above what a machine can run: dropped as a receive error, and counted apart.
bool IsImplausibleCount(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const ImplausibleCountError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Its error number; 0 for anything but the system's own errors.
int32_t NumberOf(std::exception_ptr thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const ServiceError& e) {
    return e.number;
  } catch (...) {
    return 0;
  }
}

// The kinds of level-1 line the limiter tells apart. Repeats of one kind from one sender are
// held back; each kind names what went wrong closely enough that the line held back is the same
// trouble as the lines written.
std::string ReceiveErrorKind(std::string_view tag, int32_t number) {
  return "RCV-ERROR '" + std::string(tag) + "' error " + std::to_string(number);
}
std::string OverBoundsKind(std::string_view tag) {
  return "RCV-DROP '" + std::string(tag) + "' over the census bounds";
}
constexpr std::string_view kNotAllowedKind = "RCV-DROP sender not in ALLOWED_PEERS";
constexpr std::string_view kNotAnsweredKind = "RCV-LIMIT 'APP_REQ' not answered";
constexpr std::string_view kTimerErrorKind = "TIC-ERROR";

// What keeps the census whole under loss, in the manager's seconds. Nothing here changes a message
// or repeats a request: peers of the old rules understand everything as before.
//
// Every answer to a request goes out more than once, each copy built afresh from the counts of the
// moment and sent after a random delay, so that the copies do not share one loss. A request from a
// machine that did not ask last (a machine joining, taking over, or two asking at once) draws one
// copy more: such a round is rare, and the newcomer holds nothing else to fall back on.
constexpr int32_t kAnswerCopies = 2;
constexpr int32_t kAnswerCopiesForNewRequester = 3;
constexpr double kCopyDelayFrom = 0.2;  // copy 2 goes 0.2 .. 0.6 s after the first, copy 3 0.6 .. 1.0 s
constexpr double kCopyDelayWidth = 0.4;
// Where many machines answer at once, their first copies spread over a window that grows with the
// census, so that 2,000 machines do not land in every receive buffer in one burst: 1 s for 2,000.
constexpr double kSpreadPerMachine = 1.0 / 2000;
constexpr double kSpreadMax = 1.0;
// Below this many machines the first copy goes at once: the burst fits any receive buffer.
constexpr int32_t kSpreadFromMachines = 100;
// A round's answers are gathered beside the census for this long after its last request (plus
// twice the spread); then they replace the census in one step.
constexpr double kRoundWindow = 1.5;
// Requests within the window stretch the round (two machines asking at once), but it closes by the
// tick after twice the window since its first request, whatever requests keep coming: a machine
// that died answers in no later round, so it leaves the census when the next one closes.
constexpr double kRoundMostWindows = 2;
// What one machine answers, whoever asks: every copy of an answer spends one, and every tick of
// the manager's second gives two back, up to a store that holds what the usual course needs at
// once (a request, a joining machine's and a takeover's together: 2 + 3 + 3, and one to spare).
// A request that finds fewer than two is heard (its round opens, the countdown runs) but not
// answered, so that forged requests, from one source or from many, draw at most the two copies a
// second that one real request a second draws. That keeps every round of every peer answered: a
// round that requests keep open lasts 3 s or more, longer than the 2.5 s at most between two
// answered ones, and one that they do not keep open is opened by a request that finds its copies.
constexpr int32_t kAnswerCopiesStored = 9;
constexpr int32_t kAnswerCopiesPerTick = 2;
// An answer heard this many seconds after the last round began, with no request heard, means this
// machine missed a request. Late copies of a round come within a second or two.
constexpr int64_t kMissedRequestAfterTicks = CensusProtocol::kMissedRequestAfterTicks;
// When the requester has gone quiet, the others' countdowns run out together; each waits a random
// share of a second more, and the first request heard stops the rest. Of two requests within one
// second of the countdown, the machine with the lower address keeps the 45-second countdown.
constexpr double kTakeoverJitter = 1.0;
// A starting machine needs one summary. The last requester answers at once; the others wait a
// random delay and stay silent when they hear a summary meanwhile.
constexpr double kSummaryDelayFrom = 0.1;
constexpr double kSummaryDelayTo = 0.5;
// A changed count goes out once more after a random delay, with the count of that moment.
constexpr double kInfRepeatFrom = 0.2;
constexpr double kInfRepeatTo = 0.6;

// The address as a number for the tie-break; 0 for a text that is not an IPv4 address.
uint32_t AddressOrder(const std::string& address) {
  in_addr a{};
  return inet_pton(AF_INET, address.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
}

// Does an answer list a running instance? A shut-down answer (every count 0) says nothing of a
// request; neither does a body that does not read.
bool ListsRunningInstance(std::string_view body) {
  size_t start = 0;
  while (start <= body.size()) {
    size_t end = body.find('#', start);
    std::string_view record = body.substr(start, end == std::string_view::npos ? end : end - start);
    size_t bar = record.rfind('|');
    if (bar != std::string_view::npos && record.find('|') != bar) {
      std::string_view count = record.substr(bar + 1);
      if (!count.empty() && count != "0") return true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}
}  // namespace

CensusProtocol::CensusProtocol(Sink& sink, CensusAccess census, LocalCountsAccess local, uint32_t seed)
    : sink_(sink), census_(std::move(census)), local_(std::move(local)), random_(seed) {
  answerCopiesLeft_ = kAnswerCopiesStored;
}

// ---- Steps of a start and a stop ---------------------------------------------------------------

void CensusProtocol::Restart() {
  requestCountdown_ = 0;
  requestIsMine_ = false;
  lastRequester_.clear();
  ticksSinceRound_ = ticksSinceOwnRequest_ = ticksSinceOtherRequest_ = kNever;
  answerCopiesLeft_ = kAnswerCopiesStored;
  StopPendingSends();
}

void CensusProtocol::StopPendingSends() {
  takeoverAt_.reset();
  summaryAt_.reset();
  roundCloseAt_.reset();
  round_.reset();
  infRepeats_.clear();
  // The copies of an answer belong to the run that heard the request.
  answerCopiesAt_.clear();
  WaitsChanged();
}

// ---- Waits -------------------------------------------------------------------------------------

std::optional<int64_t> CensusProtocol::NextWakeMs() const {
  std::optional<int64_t> next;
  auto consider = [&](const std::optional<Later>& at) {
    if (at && (!next || at->due < *next)) next = at->due;
  };
  consider(roundCloseAt_);
  consider(takeoverAt_);
  consider(summaryAt_);
  for (const Later& at : answerCopiesAt_) consider(at);
  for (const auto& [app, repeat] : infRepeats_) consider(repeat.at);
  return next;
}

void CensusProtocol::OnWake() {
  // Each wait that ran out is served alone, the earliest first: serving one may set or drop others.
  for (;;) {
    const int64_t now = sink_.NowMs();
    enum class What { kNone, kRound, kTakeover, kSummary, kCopy, kRepeat } what = What::kNone;
    Later first{};
    std::string app;
    size_t copy = 0;
    auto consider = [&](const std::optional<Later>& at, What kind) {
      if (!at || at->due > now) return false;
      if (what != What::kNone && (at->due > first.due || (at->due == first.due && at->order > first.order)))
        return false;
      what = kind;
      first = *at;
      return true;
    };
    consider(roundCloseAt_, What::kRound);
    consider(takeoverAt_, What::kTakeover);
    consider(summaryAt_, What::kSummary);
    for (size_t i = 0; i < answerCopiesAt_.size(); ++i)
      if (consider(answerCopiesAt_[i], What::kCopy)) copy = i;
    for (const auto& [name, repeat] : infRepeats_)
      if (consider(repeat.at, What::kRepeat)) app = name;
    switch (what) {
      case What::kNone:
        WaitsChanged();
        return;
      case What::kRound:
        CloseRound();
        break;
      case What::kTakeover:
        OnTakeoverDelay();
        break;
      case What::kSummary:
        summaryAt_.reset();
        SendSummaryLater();
        break;
      case What::kCopy:
        answerCopiesAt_.erase(answerCopiesAt_.begin() + static_cast<std::ptrdiff_t>(copy));
        SendAnswerCopy();
        break;
      case What::kRepeat: {
        const int32_t figure = infRepeats_[app].appFigure;
        infRepeats_.erase(app);
        SendInfRepeat(app, figure);
        break;
      }
    }
  }
}

// ---- Inputs ------------------------------------------------------------------------------------

void CensusProtocol::RefreshAppInfo(std::string_view appName, int32_t appFigure, int32_t appCount) {
  TraceWrite(level::kDetail, FormatText("RefreshAppInfo({0}|{1}|{2})...", appName, appFigure, appCount));
  // A name with "#" or "|" would add records of its own making to what the peers receive.
  if (!IsWireSafeAppName(appName)) RaiseRuntimeError(err::kInvalidProcedureCall);
  FileOwnCount(Census(), localAddress_, appName, appCount, &pendingChanges_);
  if (round_) FileOwnCount(*round_, localAddress_, appName, appCount);
  ReportCensusChanges();
  SendAppInf(appName, appFigure, appCount);
  RepeatAppInfLater(appName, appFigure);
  TraceWrite(level::kDetail, "RefreshAppInfo exit");
}

void CensusProtocol::OnDatagram(std::string_view datagram, std::string_view sender) {
  MessageKind handled = MessageKind::kUnknown;  // the message kind in hand, for the error entry
  try {
    sink_.Ready();
    // This machine's own broadcasts come back to it and are always taken.
    if (!allowedPeers_.TakesEveryone() && sender != localAddress_ && !allowedPeers_.Allows(sender)) {
      ++droppedNotAllowed_;
      ++tally_.notAllowed;
      TraceLimited(kNotAllowedKind, sender,
                   FormatText("RCV-DROP: sender not in ALLOWED_PEERS; {0} datagram(s) dropped so far",
                              droppedNotAllowed_));
      return;
    }
    if (!sink_.Open(datagram, sender)) return;
    // Scrambling covers 255 characters; a longer datagram fails to descramble like any other
    // failure of the handling below.
    if (datagram.size() > kMaxMessageLength) {
      ++tally_.tooLong;
      (void)Crypt(datagram);
    }
    std::optional<ParsedDatagram> message = ParseDatagram(datagram);
    // A starting peer's unscrambled first datagram is part of the exchange, not a malformed one.
    if ((!message && datagram != kDummyDatagram) || (message && message->kind == MessageKind::kUnknown))
      ++tally_.malformed;
    if (!message) return;  // no "#": not a census message, dropped without a trace
    if (TraceLevel() >= level::kDetail) TraceWrite(level::kDetail, " ->" + message->text, sender);
    handled = message->kind;
    datagramTaken_ = true;
    Dispatch(*message, sender, *this);
    if (datagramTaken_ && handled != MessageKind::kUnknown) ++tally_.received[MessageTally::Index(handled)];
  } catch (...) {
    // The datagram is dropped; what it changed before the failure stays. A message with records
    // fails on a record it cannot read; a request was heard, and what failed was its answer.
    std::exception_ptr error = std::current_exception();
    if (handled == MessageKind::kAnswer || handled == MessageKind::kSummaryAnswer ||
        handled == MessageKind::kCountChange)
      ++(IsImplausibleCount(error) ? tally_.implausible : tally_.malformed);
    else if (handled != MessageKind::kUnknown)
      ++tally_.received[MessageTally::Index(handled)];
    std::string_view handledTag = TagOf(handled);
    TraceLimited(ReceiveErrorKind(handledTag, NumberOf(error)), sender,
                 FormatText("RCV-ERROR: '{1}'=> {0}", DescriptionOf(error), handledTag));
  }
  ReportCensusChanges();
}

void CensusProtocol::OnTick() {
  try {
    sink_.Ready();
    TraceHeldBack(errorLines_.Tick());
    sink_.Second();
    ++ticksSinceRound_;
    ++ticksSinceOwnRequest_;
    ++ticksSinceOtherRequest_;
    answerCopiesLeft_ = std::min(kAnswerCopiesStored, answerCopiesLeft_ + kAnswerCopiesPerTick);
    if (round_ && ++roundAgeTicks_ >= roundMostTicks_) CloseRound();
    if (requestCountdown_ <= 0) return;
    requestCountdown_ -= 1;
    if (requestCountdown_ == 0) {
      try {
        OnCountdownOver();
      } catch (...) {
        // The request did not go out; the countdown already stands at 45 again, so the next
        // attempt comes with the next cycle.
        TraceLimited(
            kTimerErrorKind, localAddress_,
            FormatText("TIC-ERROR: '{1}'=> {0}", DescriptionOf(std::current_exception()), tag::kAppReq));
      }
    }
    counters_.countdownShown = requestCountdown_;
    CountersChanged();
  } catch (...) {
    TraceLimited(kTimerErrorKind, localAddress_,
                 FormatText("TIC-ERROR: '{1}'=> {0}", DescriptionOf(std::current_exception()), ""));
  }
}

// ---- Census events -----------------------------------------------------------------------------

void CensusProtocol::OnCountdownOver() {
  // The last requester asks again at once; a machine taking over waits a random share of a
  // second, so that the others, whose countdowns ran out with its own, do not ask together.
  if (requestIsMine_) {
    SendAppReq();
  } else {
    takeoverAt_ = LaterBy(RandomMs(0, kTakeoverJitter));
    WaitsChanged();
  }
}

// APP_REQ: answer, and gather the round's answers beside the census.
void CensusProtocol::OnRequest(std::string_view sender) {
  // A machine that did not ask last is joining or taking over: it gets one copy more.
  bool newRequester = sender != lastRequester_;
  lastRequester_ = std::string(sender);
  if (sender != localAddress_) OnOtherRequest(lastRequester_);
  // A new requester gets its third copy only while the store holds it.
  const int32_t copies =
      std::min(newRequester ? kAnswerCopiesForNewRequester : kAnswerCopies, answerCopiesLeft_);
  if (copies >= kAnswerCopies) {
    answerCopiesLeft_ -= copies;
    AnswerRequest(copies, true);
  } else {
    NoteNotAnswered(sender);
  }
  OpenRound();
  ++counters_.requestsReceived;
  CountersChanged();
}

// APP_REQ_SUMMARY: a starting peer asks for the totals; our own request needs none.
void CensusProtocol::OnSummaryRequest(std::string_view sender) {
  if (sender == localAddress_) return PassOverOwn();
  if (requestIsMine_) {
    SendAppResSummary();
  } else if (!summaryAt_) {
    summaryAt_ = LaterBy(RandomMs(kSummaryDelayFrom, kSummaryDelayTo));
    WaitsChanged();
  }
}

void CensusProtocol::OnAnswer(std::string_view sender, std::string_view records) {
  ApplyReceived(sender, sender, records, tag::kAppRes);
  ++counters_.answersReceived;
  CountersChanged();
  if (sender != localAddress_) AnswerMissedRequest(sender, records);
}

// APP_RES_SUMMARY: only the first after our own summary request counts.
void CensusProtocol::OnSummaryAnswer(std::string_view sender, std::string_view records) {
  // Another machine answered a starting peer: ours is not needed.
  if (sender != localAddress_ && summaryAt_) {
    summaryAt_.reset();
    WaitsChanged();
  }
  if (summaryTaken_) return;
  summaryTaken_ = true;
  sink_.OnSummaryTaken();
  ApplyReceived(sender, "", records, tag::kAppResSummary);
}

// APP_INF: our own was applied when the count changed.
void CensusProtocol::OnCountChange(std::string_view sender, std::string_view records) {
  if (sender == localAddress_) return PassOverOwn();
  ApplyReceived(sender, sender, records, tag::kAppInf);
  ++counters_.changesReceived;
  CountersChanged();
}

void CensusProtocol::ApplyReceived(std::string_view sender, std::string_view ipAddress, std::string_view data,
                                   std::string_view tag) {
  ApplyContext context;
  context.sender = ipAddress;
  context.localIp = localAddress_;
  context.local = LocalCountsNow();
  context.bounds = &bounds_;
  ApplyOutcome outcome;
  // Only the census that readers see reports its changes; the round's come when it takes its place.
  ApplyContext censusContext = context;
  censusContext.changes = &pendingChanges_;
  // Records over the bounds are dropped and counted, also in a body that an error ends.
  auto noteDropped = [&] {
    if (outcome.overBound == 0) return;
    droppedOverBounds_ += outcome.overBound;
    TraceLimited(OverBoundsKind(tag), sender,
                 FormatText("RCV-DROP: '{0}'=> {1} record(s) over the census bounds ({2} applications, {3} "
                            "machines for each, {4} in all); {5} dropped so far",
                            tag, outcome.overBound, bounds_.applications, bounds_.machinesPerApplication,
                            bounds_.machineRecords, droppedOverBounds_));
  };
  try {
    // The round being built takes the same records; what it drops over the bounds is dropped from
    // the census too, and counted there.
    if (round_ && !ipAddress.empty()) {
      ApplyOutcome ignored;
      try {
        ApplyRecords(*round_, context, data, ignored);
      } catch (...) {
        // The census below meets the same error and reports it.
      }
    }
    ApplyRecords(Census(), censusContext, data, outcome);
  } catch (...) {
    // The records before the failing one stay applied, and their changes are reported.
    noteDropped();
    throw;
  }
  noteDropped();
}

void CensusProtocol::ReportOutsideChanges(std::span<const CountChange> changes) {
  pendingChanges_.insert(pendingChanges_.end(), changes.begin(), changes.end());
  ReportCensusChanges();
}

void CensusProtocol::ReportCensusChanges() {
  if (pendingChanges_.empty()) return;
  // Taken out first: an observer may act in ways that bring new changes.
  std::vector<CountChange> changes;
  changes.swap(pendingChanges_);
  sink_.CensusChanged(changes);
  // The vector keeps its room for the next datagram.
  changes.clear();
  if (pendingChanges_.empty()) pendingChanges_.swap(changes);
}

void CensusProtocol::TraceLimited(std::string_view kind, std::string_view source, const std::string& text) {
  if (TraceLevel() < level::kError) return;
  if (errorLines_.Admit(source, kind)) {
    TraceWrite(level::kError, text, source);
    // As often as the trace log: the census bounds reached, bad datagrams, peers not allowed.
    journal::Write(journal::kWarning, "datagram-dropped", text,
                   {{"KIND", std::string(kind)}, {"PEER", std::string(source)}});
  }
}

void CensusProtocol::TraceHeldBack(const std::vector<TraceLimiter::Held>& held) {
  for (const TraceLimiter::Held& h : held) {
    TraceWrite(level::kError, HeldBackText(h), h.source);
    journal::Write(journal::kWarning, "datagram-dropped", HeldBackText(h),
                   {{"KIND", h.kind}, {"PEER", h.source}, {"SUPPRESSED", std::to_string(h.suppressed)}});
  }
}

// ---- Senders -----------------------------------------------------------------------------------

void CensusProtocol::SendText(std::string_view text) {
  sink_.Send(Crypt(text));
  ++tally_.sent[MessageTally::Index(KindOfTag(text.substr(0, text.find('#'))))];
}

void CensusProtocol::PassOverOwn() {
  datagramTaken_ = false;
  ++tally_.own;
}

void CensusProtocol::SendAnswers(AnswerKind kind) {
  AnswerTexts answers = BuildAnswers(Census(), localAddress_, LocalCountsNow(), kind);
  for (const std::string& text : answers.texts) {
    TraceWrite(level::kDetail, "<- " + text, localAddress_);
    SendText(text);
  }
  if (answers.error) throw *answers.error;
}

void CensusProtocol::SendAppReq() {
  if (takeoverAt_) {
    takeoverAt_.reset();
    WaitsChanged();
  }
  requestCountdown_ = kOwnRequestSeconds;
  requestIsMine_ = true;
  ticksSinceOwnRequest_ = 0;
  // Another machine asked within this second and its address is lower: it keeps the cycle, as it
  // will decide itself on hearing this request.
  if (ticksSinceOtherRequest_ == 0 && AddressOrder(lastOtherRequester_) < AddressOrder(localAddress_)) {
    requestCountdown_ = kPeerRequestSeconds;
    requestIsMine_ = false;
  }
  TraceWrite(level::kDetail, "<- APP_REQ", localAddress_);
  SendText(BuildAppReq());
  ++counters_.requestsSent;
  CountersChanged();
}

void CensusProtocol::SendAppReqSummary() {
  summaryTaken_ = false;
  TraceWrite(level::kDetail, "<- APP_REQ_SUMMARY", localAddress_);
  SendText(BuildAppReqSummary());
}

void CensusProtocol::SendAppInf(std::string_view appName, int32_t appFigure, int32_t appCount) {
  std::string text = BuildAppInf(BuildRecord(appName, appFigure, appCount));
  TraceWrite(level::kDetail, "<- " + text, localAddress_);
  SendText(text);
  ++counters_.changesSent;
  CountersChanged();
}

void CensusProtocol::SendAppRes() {
  SendAnswers(AnswerKind::kAppRes);
  // Counts the request answered, also when there was nothing to send.
  ++counters_.requestsAnswered;
  CountersChanged();
}

void CensusProtocol::SendAppResSummary() { SendAnswers(AnswerKind::kAppResSummary); }

void CensusProtocol::SendMachineDown() {
  TraceWrite(level::kDetail, "Send_MachineDown...");
  // Twice: the sockets close right after, so there is no later copy, and a peer that misses the
  // goodbye counts this machine until its next round.
  SendAnswers(AnswerKind::kMachineDown);
  SendAnswers(AnswerKind::kMachineDown);
  TraceWrite(level::kDetail, "Send_MachineDown exit!");
}

// ---- Holding the census under loss -------------------------------------------------------------

int CensusProtocol::RandomMs(double fromSeconds, double toSeconds) {
  std::uniform_real_distribution<double> share(fromSeconds, toSeconds);
  return std::max(0, static_cast<int>(share(random_) * secondMs_));
}

int32_t CensusProtocol::MachinesInCensus() const {
  // Views of the census's own keys: the census does not change while they are counted.
  std::unordered_set<std::string_view> machines;
  machines.reserve(static_cast<size_t>(census_().MachineRecordCount()));
  for (const auto& app : census_())
    for (const auto& machine : app.Machines())
      if (!IsRemoteMachineKey(machine.ipAddress)) machines.insert(machine.ipAddress);
  return static_cast<int32_t>(machines.size());
}

double CensusProtocol::AnswerSpread() const {
  const std::optional<int32_t> lan = sink_.LanMachines();
  int32_t machines = lan ? *lan : MachinesInCensus();
  if (machines < kSpreadFromMachines) return 0;
  return std::min(kSpreadMax, machines * kSpreadPerMachine);
}

void CensusProtocol::AnswerRequest(int32_t copies, bool heard) {
  double spread = AnswerSpread();
  int first = spread > 0 ? RandomMs(0, spread) : 0;
  if (first > 0) {
    // A request heard counts as answered now, its first copy on its way.
    if (heard) {
      ++counters_.requestsAnswered;
      CountersChanged();
    }
    answerCopiesAt_.push_back(LaterBy(first));
  } else if (heard) {
    SendAppRes();
  } else {
    SendAnswers(AnswerKind::kAppRes);
  }
  for (int32_t copy = 2; copy <= copies; ++copy) {
    double from = kCopyDelayFrom + (copy - 2) * kCopyDelayWidth;
    answerCopiesAt_.push_back(LaterBy(first + RandomMs(from, from + kCopyDelayWidth)));
  }
  WaitsChanged();
}

void CensusProtocol::SendAnswerCopy() {
  if (!sink_.Running()) return;
  try {
    SendAnswers(AnswerKind::kAppRes);
  } catch (...) {
    TraceLimited(kTimerErrorKind, localAddress_,
                 FormatText("TIC-ERROR: '{1}'=> {0}", DescriptionOf(std::current_exception()), tag::kAppRes));
  }
}

void CensusProtocol::NoteNotAnswered(std::string_view sender) {
  ++requestsNotAnswered_;
  // Under this machine's own address: a storm's sources are as many as the forger likes.
  TraceLimited(kNotAnsweredKind, localAddress_,
               FormatText("RCV-LIMIT: '{0}'=> not answered: more requests than this machine answers in a "
                          "second (this one from {1}); {2} not answered so far",
                          tag::kAppReq, sender, requestsNotAnswered_));
}

void CensusProtocol::OpenRound() {
  const double window = kRoundWindow + 2 * AnswerSpread();
  if (!round_) {
    // This machine's own records need no answer to come back: they are filed from the local
    // counts, so that losing our own looped-back answer cannot take them out of the census.
    round_.emplace();
    RefileOwnRecords(*round_, localAddress_, LocalCountsNow());
    roundAgeTicks_ = 0;
    // The tick after the longest round has passed: ticks come once a second, at any point of it.
    roundMostTicks_ = 1 + static_cast<int64_t>(std::ceil(kRoundMostWindows * window));
  }
  ticksSinceRound_ = 0;
  // A second request within the window (two machines asking at once) extends the round.
  roundCloseAt_ = LaterBy(static_cast<int>(window * secondMs_));
  WaitsChanged();
}

void CensusProtocol::CloseRound() {
  if (roundCloseAt_) {
    roundCloseAt_.reset();
    WaitsChanged();
  }
  if (!round_) return;
  // The census takes the round's answers in one step: a machine that answered nothing in this
  // round leaves it now, and readers never see it half built.
  // The other sites' machines are not the LAN's to drop: the round takes them over first.
  round_->TakeRemotePartOf(Census());
  NoteLostMachines(*round_);
  AppendCensusDifferences(Census(), *round_, pendingChanges_);
  Census() = std::move(*round_);
  round_.reset();
  ReportCensusChanges();
}

void CensusProtocol::NoteLostMachines(const RunningApps& next) {
  const double now = sink_.WallSeconds();
  std::erase_if(lostMachines_, [&](const auto& entry) { return now - entry.second >= kLostKeptSeconds; });
  std::set<std::string_view> answered;
  for (const RunningApp& app : next)
    for (const Machine& machine : app.Machines()) answered.insert(machine.ipAddress);
  for (const RunningApp& app : Census()) {
    for (const Machine& machine : app.Machines()) {
      if (IsRemoteMachineKey(machine.ipAddress) || answered.count(machine.ipAddress) > 0) continue;
      lostMachines_[machine.ipAddress] = now;
    }
  }
  // A LAN of made-up senders cannot grow this without end: the oldest go first.
  if (lostMachines_.size() > kLostKept) {
    std::vector<std::pair<double, std::string>> latest;
    latest.reserve(lostMachines_.size());
    for (auto& [address, when] : lostMachines_) latest.emplace_back(when, address);
    std::sort(latest.begin(), latest.end(), std::greater<>());
    latest.resize(kLostKept);
    lostMachines_.clear();
    for (auto& [when, address] : latest) lostMachines_.emplace(std::move(address), when);
  }
}

std::vector<std::pair<std::string, double>> CensusProtocol::LostMachines() const {
  const double now = sink_.WallSeconds();
  std::vector<std::pair<std::string, double>> lost;
  for (const auto& [address, when] : lostMachines_)
    if (now - when < kLostKeptSeconds) lost.emplace_back(address, when);
  return lost;
}

void CensusProtocol::OnOtherRequest(const std::string& sender) {
  if (takeoverAt_) {
    takeoverAt_.reset();
    WaitsChanged();
  }
  // Two requests within one second: the lower address keeps the cycle, the other waits 90 seconds.
  bool keep =
      requestIsMine_ && ticksSinceOwnRequest_ == 0 && AddressOrder(localAddress_) < AddressOrder(sender);
  if (!keep) {
    requestCountdown_ = kPeerRequestSeconds;
    requestIsMine_ = false;
  }
  lastOtherRequester_ = sender;
  ticksSinceOtherRequest_ = 0;
}

void CensusProtocol::AnswerMissedRequest(std::string_view sender, std::string_view body) {
  (void)sender;
  if (round_ || !summaryTaken_) return;  // in a round, or still starting: nothing was missed
  if (ticksSinceRound_ < kMissedRequestAfterTicks) return;
  if (!ListsRunningInstance(body)) return;
  // The others are answering a request this machine did not hear. Its census stays as it is (it
  // does not know who else answered), but its own counts go out, or every other census would drop
  // this machine when its round closes.
  ticksSinceRound_ = 0;
  // Someone asked: the countdown runs as if the request had been heard.
  if (takeoverAt_) {
    takeoverAt_.reset();
    WaitsChanged();
  }
  requestCountdown_ = kPeerRequestSeconds;
  requestIsMine_ = false;
  TraceWrite(level::kDetail, "Answering a request not heard", localAddress_);
  // Once in ten seconds at most: it always goes out, and spends what it sends.
  answerCopiesLeft_ = std::max(0, answerCopiesLeft_ - kAnswerCopiesForNewRequester);
  AnswerRequest(kAnswerCopiesForNewRequester, false);
}

void CensusProtocol::OnTakeoverDelay() {
  if (takeoverAt_) {
    takeoverAt_.reset();
    WaitsChanged();
  }
  if (!sink_.Running() || requestCountdown_ > 0) return;
  try {
    SendAppReq();
    counters_.countdownShown = requestCountdown_;
    CountersChanged();
  } catch (...) {
    TraceLimited(kTimerErrorKind, localAddress_,
                 FormatText("TIC-ERROR: '{1}'=> {0}", DescriptionOf(std::current_exception()), tag::kAppReq));
  }
}

void CensusProtocol::SendSummaryLater() {
  if (!sink_.Running()) return;
  try {
    SendAppResSummary();
  } catch (...) {
    TraceLimited(
        kTimerErrorKind, localAddress_,
        FormatText("TIC-ERROR: '{1}'=> {0}", DescriptionOf(std::current_exception()), tag::kAppResSummary));
  }
}

void CensusProtocol::RepeatAppInfLater(std::string_view appName, int32_t appFigure) {
  // One repeat waiting per application carries whatever count the application has by then.
  if (infRepeats_.count(std::string(appName)) > 0) return;
  infRepeats_[std::string(appName)] = {LaterBy(RandomMs(kInfRepeatFrom, kInfRepeatTo)), appFigure};
  WaitsChanged();
}

void CensusProtocol::SendInfRepeat(const std::string& app, int32_t appFigure) {
  const LocalCounts* local = LocalCountsNow();
  if (!sink_.Running() || local == nullptr) return;
  try {
    SendAppInf(app, appFigure, local->LocalCount(app));
  } catch (...) {
    TraceLimited(kTimerErrorKind, localAddress_,
                 FormatText("TIC-ERROR: '{1}'=> {0}", DescriptionOf(std::current_exception()), tag::kAppInf));
  }
}

}  // namespace vendrake
