#include "history/history_recorder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>

#include "history/command_secrets.h"
#include "history/history_settings.h"
#include "history/process_identity.h"
#include "history/wall_clock.h"
#include "support/journal.h"
#include "support/keyed_collection.h"
#include "support/trace.h"

namespace vendrake::history {

namespace {

constexpr const char* kStopReason = "stopped";
// A session ended where the history's time stood when it took a step of the wall clock.
constexpr const char* kClockStepReason = "clock stepped";

std::string WhyOf(const SqliteError& e) {
  return DescribeStoreFault(FaultOfSqliteCode(e.code())) + " (" + e.what() + ")";
}

void NotifyStderrAndTrace(const std::string& text) {
  std::fprintf(stderr, "vendrake: %s\n", text.c_str());
  TraceWrite(level::kError, text);
  // A file moved aside, one that cannot be written, and the like.
  journal::Write(journal::kWarning, "history", text);
}

}  // namespace

Clock SystemClock() {
  auto clock = std::make_shared<WallClock>();
  return [clock] { return clock->NowMs(); };
}

HistoryRecorder::HistoryRecorder(RecorderOptions options)
    : options_(std::move(options)), store_(options_.store) {
  if (!options_.clock) {
    auto clock = std::make_shared<WallClock>();
    options_.clock = [clock] { return clock->NowMs(); };
    if (!options_.monotonic) options_.monotonic = [clock] { return clock->MonotonicMs(); };
  }
  if (!options_.historyDays) options_.historyDays = HistoryDaysSetting;
  if (!options_.notify) options_.notify = NotifyStderrAndTrace;
  lastBatchMono_ = MonotonicNow();
  // Open at once: reports may be asked before the service ever starts.
  TryOpen(Now());
}

double HistoryRecorder::SecondsSinceBatch() {
  return static_cast<double>(std::max<int64_t>(0, MonotonicNow() - lastBatchMono_)) / 1000.0;
}

void HistoryRecorder::Wrote(const WriteBatch& batch) {
  ++figures_.batches;
  figures_.rowsWritten +=
      batch.net.size() + batch.machines.size() + batch.instances.size() + batch.overdrafts.size();
  lastBatchMono_ = MonotonicNow();
}

HistoryRecorder::~HistoryRecorder() { store_.Close(); }

int64_t HistoryRecorder::Clamp(int64_t t) {
  // The wall clock may be set back; the history's times never go back within a run.
  if (t > lastNow_) lastNow_ = t;
  return lastNow_;
}

int64_t HistoryRecorder::Now() { return Clamp(Follow(options_.clock())); }

int64_t HistoryRecorder::Follow(int64_t wallMs) {
  if (!options_.monotonic) return wallMs;
  ClockSteps::Reading reading = steps_.Follow(wallMs, options_.monotonic());
  figures_.clockSteps = steps_.steps();
  if (steps_.HasNotice()) Notify(steps_.TakeNotice());
  if (reading.stepTaken) TakeStep(reading.fromMs, reading.timeMs);
  return reading.timeMs;
}

int64_t HistoryRecorder::MonotonicNow() { return options_.monotonic ? options_.monotonic() : lastNow_; }

void HistoryRecorder::TakeStep(int64_t fromMs, int64_t toMs) {
  // What was recorded stays as it was: the session ends where the history's time stood, and a new
  // one begins at the clock's time with the census as it stands, so that no row is stamped across
  // the step and a report does not count the time in between as seen.
  const int64_t before = Clamp(fromMs);
  if (runActive_) SettleDips(before, true);
  if (sessionLive_) WritePending(before, std::string(kClockStepReason));
  lastNow_ = toMs;
  lastWriteMs_ = toMs;
  retryAtMs_ = std::min(retryAtMs_, toMs + kRetryMs);
  userHours_.clear();
  if (runActive_ && store_.IsOpen()) StartSession(toMs);
}

std::string HistoryRecorder::KeptCommand(std::string command) const {
  if (!options_.bounds.keepSecrets) command = MaskSecrets(command);
  const size_t most =
      static_cast<size_t>(std::clamp<int64_t>(options_.bounds.commandBytes, 0, kMaxCommandBytes));
  if (command.size() > most) command.resize(most);
  return command;
}

bool HistoryRecorder::MayKeep(const InstanceRecord& instance) {
  const int32_t bound = options_.bounds.instancesPerUserHour;
  if (bound <= 0) return true;
  UserHour& hour = userHours_[instance.uid];
  if (hour.instances == 0 || instance.startMs - hour.beginMs >= kUserHourMs ||
      instance.startMs < hour.beginMs)
    hour = {instance.startMs, 0, false};
  if (hour.instances < bound) {
    ++hour.instances;
    return true;
  }
  if (!hour.said) {
    hour.said = true;
    Notify("history: user " + (instance.user.empty() ? std::string("?") : instance.user) + " (uid " +
           std::to_string(instance.uid) + ") has started more than " + std::to_string(bound) +
           " instances within an hour; the history keeps no more of theirs until " +
           UtcText(hour.beginMs + kUserHourMs) + " (HistoryInstancesPerUserHour)");
  }
  return false;
}

void HistoryRecorder::KeepWithinBound(int64_t nowMs) {
  const int64_t bound = options_.bounds.maxBytes;
  try {
    figures_.usedBytes = store_.UsedBytes();
    if (bound <= 0 || figures_.usedBytes <= bound) return;
    // An eighth below the bound, so that a file kept at its bound is trimmed now and then rather
    // than at every batch.
    BoundTrim trim = store_.TrimToBytes(bound - bound / 8, nowMs);
    figures_.usedBytes = trim.usedBytes;
    figures_.rowsTrimmed += static_cast<uint64_t>(trim.rows);
    ++figures_.trims;
    if (unsaidTrimCount_ == 0) {
      unsaidTrims_ = trim;
    } else {
      unsaidTrims_.rows += trim.rows;
      unsaidTrims_.untilMs = trim.untilMs;
      unsaidTrims_.withinBound = trim.withinBound;
    }
    ++unsaidTrimCount_;
  } catch (const SqliteError& e) {
    Failed(FaultOfSqliteCode(e.code()), WhyOf(e), nowMs);
    return;
  }
  // Said at the first trim, then at most once in kRepeatNoticeMs with what was removed meanwhile,
  // so that a flood that keeps the file at its bound does not fill the journal.
  if (boundSaid_ && nowMs - boundSaidMs_ < kRepeatNoticeMs && nowMs >= boundSaidMs_) return;
  std::string text =
      "history: " + options_.file + " reached its bound of " + std::to_string(bound / (1024 * 1024)) +
      " MiB (HistoryMaxMegabytes); the oldest rows were removed: " + std::to_string(unsaidTrims_.rows) +
      " rows, of what ended from " + UtcText(unsaidTrims_.fromMs) + " to " + UtcText(unsaidTrims_.untilMs);
  if (unsaidTrimCount_ > 1) text += ", in " + std::to_string(unsaidTrimCount_) + " trims";
  if (!unsaidTrims_.withinBound)
    text += "; what is left, counts that still hold and instances that still run, is more than the bound";
  Notify(text);
  boundSaid_ = true;
  boundSaidMs_ = nowMs;
  unsaidTrimCount_ = 0;
}

void HistoryRecorder::Notify(const std::string& text) { options_.notify(text); }

void HistoryRecorder::OnCensusChanged(std::span<const CountChange> changes) {
  if (!runActive_ || changes.empty()) return;
  const int64_t at = Now();
  // The network count is the sum of the machines' counts, taken once the whole batch is in: a
  // round put in place whole reports its gains before its losses, and its sum in between is a
  // count the network never had.
  touched_.clear();
  for (const CountChange& c : changes) {
    // A total without a machine is a peer's summary, which the census takes on its word and then
    // adds the machines' own records to, counting them twice until the next request cycle. The
    // history keeps what the machines report.
    if (c.machine.empty()) continue;
    auto [series, machine] = Find(c.application, c.machine);
    series->machineSum += static_cast<int64_t>(c.newCount) - machine->current;
    Update(*machine, c.newCount, at);
    if (!series->touched) {
      series->touched = true;
      touched_.push_back(series);
    }
  }
  for (ApplicationSeries* series : touched_) {
    series->touched = false;
    Update(series->net, static_cast<int32_t>(std::clamp<int64_t>(series->machineSum, 0, INT32_MAX)), at);
  }
}

std::pair<HistoryRecorder::ApplicationSeries*, HistoryRecorder::Series*> HistoryRecorder::Find(
    std::string_view application, std::string_view machine) {
  const uint64_t hash = FoldedHash{}(application) * 0x9E3779B97F4A7C15ull ^ ExactHash{}(machine);
  if (!slots_.empty()) {
    for (size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      const Slot& slot = slots_[i];
      if (slot.application == nullptr) break;
      if (slot.hash == hash && slot.machine->machine == machine &&
          FoldedEqual{}(slot.application->net.application, application))
        return {slot.application, slot.machine};
    }
  }
  auto app = series_.find(application);
  if (app == series_.end()) {
    app = series_.emplace(std::string(application), ApplicationSeries{}).first;
    app->second.net.application = std::string(application);
  }
  ApplicationSeries& series = app->second;
  auto found = series.machines.find(machine);
  if (found == series.machines.end()) {
    found = series.machines.emplace(std::string(machine), Series{}).first;
    found->second.application = series.net.application;
    found->second.machine = std::string(machine);
  }
  Index(hash, &series, &found->second);
  return {&series, &found->second};
}

void HistoryRecorder::Index(uint64_t hash, ApplicationSeries* application, Series* machine) {
  if ((slotsUsed_ + 1) * 2 > slots_.size()) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(std::max<size_t>(64, old.size() * 2), Slot{});
    slotsUsed_ = 0;
    for (const Slot& slot : old)
      if (slot.application != nullptr) Index(slot.hash, slot.application, slot.machine);
  }
  size_t i = hash & (slots_.size() - 1);
  while (slots_[i].application != nullptr) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = {hash, application, machine};
  ++slotsUsed_;
}

void HistoryRecorder::ClearSeries() {
  slots_.clear();
  slotsUsed_ = 0;
  forgetAt_ = kForgetAbove;
  series_.clear();
}

size_t HistoryRecorder::SeriesFollowed() const {
  size_t n = 0;
  for (const auto& [name, app] : series_) n += 1 + app.machines.size();
  return n;
}

void HistoryRecorder::ForgetIdleSeries() {
  // Only between batches: a pending count points at its series.
  if (slotsUsed_ < forgetAt_ || !pendingCounts_.empty()) return;
  auto idle = [](const Series& s) { return s.current == 0 && s.recorded == 0 && s.dip.empty(); };
  // A dip filled again leaves its entry behind until its time; such entries are passed over when
  // dips settle, and go now, before the series they point at may be forgotten.
  std::erase_if(dips_, [](const std::pair<int64_t, Series*>& d) {
    return d.second->dip.empty() || d.second->dip.front().first != d.first;
  });
  for (auto app = series_.begin(); app != series_.end();) {
    std::erase_if(app->second.machines, [&](const auto& machine) { return idle(machine.second); });
    if (app->second.machines.empty() && app->second.machineSum == 0 && idle(app->second.net))
      app = series_.erase(app);
    else
      ++app;
  }
  slots_.clear();
  slotsUsed_ = 0;
  for (auto& [name, app] : series_) {
    const uint64_t applicationHash = FoldedHash{}(app.net.application) * 0x9E3779B97F4A7C15ull;
    for (auto& [machine, s] : app.machines) Index(applicationHash ^ ExactHash{}(machine), &app, &s);
  }
  // The next forgetting waits until as many series again are new, so that it costs each new
  // series a constant share.
  forgetAt_ = std::max(kForgetAbove, 2 * slotsUsed_);
}

void HistoryRecorder::Update(Series& s, int32_t value, int64_t at) {
  s.current = value;
  if (!sessionLive_) {
    // Nothing is written now; a session that begins later starts from the counts as they are.
    s.recorded = value;
    s.dip.clear();
    return;
  }
  if (s.dip.empty()) {
    if (value < s.recorded) {
      s.dip.emplace_back(at, value);
      dips_.emplace_back(at, &s);
    } else if (value > s.recorded) {
      Emit(s, at, value);
      s.recorded = value;
    }
    return;
  }
  if (value >= s.recorded) {
    // The dip filled again in time: it is not written. A rise above the level before it is.
    s.dip.clear();
    if (value > s.recorded) {
      Emit(s, at, value);
      s.recorded = value;
    }
  } else {
    s.dip.emplace_back(at, value);
  }
}

void HistoryRecorder::TakePendingCounts(WriteBatch& batch) {
  for (const PendingCount& p : pendingCounts_) {
    if (p.series->machine.empty()) {
      batch.net.push_back({p.series->application, p.atMs, p.count});
    } else {
      batch.machines.push_back({p.series->application, p.series->machine, p.atMs, p.count});
    }
  }
  pendingCounts_.clear();
}

void HistoryRecorder::SettleDips(int64_t nowMs, bool all) {
  while (!dips_.empty() && (all || nowMs - dips_.front().first >= kSettleMs)) {
    auto [since, series] = dips_.front();
    dips_.pop_front();
    Series& s = *series;
    // A later dip of the same count has an entry of its own.
    if (s.dip.empty() || s.dip.front().first != since) continue;
    for (const auto& [at, value] : s.dip) Emit(s, at, value);
    s.recorded = s.dip.back().second;
    s.dip.clear();
  }
}

void HistoryRecorder::OnServiceStarted() {
  const int64_t now = Now();
  runActive_ = true;
  newRun_ = true;
  ClearSeries();
  dips_.clear();
  running_.clear();
  notKept_.clear();
  openOverdrafts_.clear();
  pendingCounts_.clear();
  pendingInstances_.clear();
  pendingOverdrafts_.clear();
  pendingWaits_.clear();
  if (store_.IsOpen()) StartSession(now);
}

void HistoryRecorder::OnServiceStopped() {
  if (!runActive_) return;
  const int64_t now = Now();
  for (auto& [handle, instance] : running_) {
    if (notKept_.count(handle) != 0) continue;
    instance.endMs = std::max(now, instance.startMs);
    instance.end = InstanceEnd::kServiceStopped;
    Keep(pendingInstances_, instance);
  }
  running_.clear();
  notKept_.clear();
  for (auto& [key, overdraft] : openOverdrafts_) {
    overdraft.endMs = now;
    Keep(pendingOverdrafts_, overdraft);
  }
  openOverdrafts_.clear();
  SettleDips(now, true);
  if (sessionLive_) WritePending(now, std::string(kStopReason));
  sessionLive_ = false;
  runActive_ = false;
  ClearSeries();
  dips_.clear();
  // Records of a run that could not be written belong to that run alone.
  pendingCounts_.clear();
  pendingInstances_.clear();
  pendingOverdrafts_.clear();
  pendingWaits_.clear();
}

void HistoryRecorder::OnInstanceStarted(InstanceRecord instance) {
  if (!runActive_) return;
  // A refiled instance keeps its first start, from before this run.
  if (!(instance.refiled && instance.startMs != 0))
    instance.startMs = instance.startMs != 0 ? Clamp(instance.startMs) : Now();
  instance.endMs = 0;
  instance.end = InstanceEnd::kRunning;
  // What the service keeps of a command line is what the history may keep: Running shows it too.
  instance.command = KeptCommand(std::move(instance.command));
  running_[instance.handle] = instance;
  notKept_.erase(instance.handle);
  if (!MayKeep(instance)) {
    // It runs and is counted as ever; only the history leaves it out.
    notKept_.insert(instance.handle);
    ++figures_.instancesNotKept;
    return;
  }
  Keep(pendingInstances_, std::move(instance));
}

void HistoryRecorder::OnInstanceProcess(int32_t handle, uint32_t pid, std::string command) {
  auto it = running_.find(handle);
  if (it == running_.end()) return;
  it->second.pid = pid;
  it->second.command = KeptCommand(std::move(command));
  if (notKept_.count(handle) != 0) return;
  Keep(pendingInstances_, it->second);
}

void HistoryRecorder::OnInstanceEnded(int32_t handle, InstanceEnd how) {
  auto it = running_.find(handle);
  if (it == running_.end()) return;
  InstanceRecord instance = std::move(it->second);
  running_.erase(it);
  if (notKept_.erase(handle) != 0) return;
  instance.endMs = std::max(Now(), instance.startMs);
  instance.end = how == InstanceEnd::kRunning ? InstanceEnd::kTerminate : how;
  Keep(pendingInstances_, std::move(instance));
}

void HistoryRecorder::OnStartWait(WaitRecord wait) {
  if (!runActive_) return;
  wait.atMs = Now();
  Keep(pendingWaits_, std::move(wait));
}

void HistoryRecorder::OnOverdraft(OverdraftRecord overdraft) {
  if (!runActive_) return;
  auto key = std::make_pair(FoldKey(overdraft.application), overdraft.beginMs);
  if (overdraft.endMs == 0) {
    openOverdrafts_[key] = overdraft;
  } else {
    openOverdrafts_.erase(key);
  }
  // Only the latest state of an overdraft needs writing.
  for (OverdraftRecord& pending : pendingOverdrafts_) {
    if (pending.beginMs == overdraft.beginMs && EqualsFoldedKey(pending.application, overdraft.application)) {
      pending = std::move(overdraft);
      return;
    }
  }
  Keep(pendingOverdrafts_, std::move(overdraft));
}

std::vector<InstanceRecord> HistoryRecorder::RunningInstances() const {
  std::vector<InstanceRecord> list;
  list.reserve(running_.size());
  for (const auto& [handle, instance] : running_) list.push_back(instance);
  return list;
}

void HistoryRecorder::Tick(int64_t wallMs) {
  const int64_t now = Clamp(Follow(wallMs));
  TickTheFile(now);
  std::erase_if(userHours_, [&](const auto& entry) {
    return now - entry.second.beginMs >= kUserHourMs || now < entry.second.beginMs;
  });
  // Also while the file cannot be used: the census goes on naming applications.
  ForgetIdleSeries();
}

void HistoryRecorder::TickTheFile(int64_t nowMs) {
  const int64_t now = Clamp(nowMs);
  if (options_.file.empty()) return;
  if (!store_.IsOpen()) {
    if (now < retryAtMs_) return;
    TryOpen(now);
    if (!store_.IsOpen()) return;
  }
  if (runActive_ && !sessionLive_) StartSession(now);
  SettleDips(now, false);
  if (sessionLive_) {
    bool pending = !pendingCounts_.empty() || !pendingInstances_.empty() || !pendingOverdrafts_.empty() ||
                   !pendingWaits_.empty();
    if ((pending && now - lastWriteMs_ >= kBatchMs) || now - lastWriteMs_ >= kHeartbeatMs)
      WritePending(now, {});
  }
  const int64_t mono = MonotonicNow();
  if (store_.IsOpen() && mono >= nextRetentionMono_) {
    nextRetentionMono_ = mono + kRetentionEveryMs;
    // The trim's now goes forward no faster than the forward-running clock: a step of the wall
    // clock, even one taken, never makes rows old by itself.
    int64_t trimNow = now;
    if (trimClockSet_) trimNow = std::min(now, trimNowMs_ + (mono - trimMono_));
    trimClockSet_ = true;
    trimNowMs_ = trimNow;
    trimMono_ = mono;
    const int64_t days = options_.historyDays();
    try {
      store_.RemoveOlderThan(trimNow - days * 24 * 3600 * 1000);
    } catch (const SqliteError& e) {
      Failed(FaultOfSqliteCode(e.code()), WhyOf(e), now);
    }
  }
  if (store_.IsOpen()) KeepWithinBound(now);
}

bool HistoryRecorder::Flush() {
  const int64_t now = Now();
  if (sessionLive_) WritePending(now, {});
  return store_.IsOpen();
}

void HistoryRecorder::TryOpen(int64_t nowMs) {
  if (options_.file.empty()) return;
  try {
    store_.Open(options_.file, nowMs);
  } catch (const StoreFailure& f) {
    Failed(f.fault(), f.what(), nowMs);
    return;
  }
  if (fault_ && faultSaid_) Notify("history: recording into " + options_.file + " again");
  fault_.reset();
  faultSaid_ = false;
  faultText_.clear();
  if (!store_.movedAside().empty()) {
    ++figures_.filesMovedAside;
    Notify("history: " + options_.file + " was corrupt; it was moved aside to " + store_.movedAside() +
           " and a new history begins");
  }
  nextRetentionMono_ = MonotonicNow();
  if (runActive_) StartSession(nowMs);
}

void HistoryRecorder::StartSession(int64_t nowMs) {
  WriteBatch batch;
  batch.atMs = nowMs;
  batch.beginSession = true;
  batch.beginRun = newRun_;
  batch.sessionStartMs = nowMs;
  // The counts are 0 where a session begins but for what is written at that instant: the census
  // as it stands (empty when the service has just started).
  dips_.clear();
  auto snapshot = [&](Series& s) {
    s.dip.clear();
    s.recorded = s.current;
    if (s.current == 0) return;
    if (s.machine.empty()) {
      batch.net.push_back({s.application, nowMs, s.current});
    } else {
      batch.machines.push_back({s.application, s.machine, nowMs, s.current});
    }
  };
  for (auto& [name, app] : series_) {
    snapshot(app.net);
    for (auto& [machine, s] : app.machines) snapshot(s);
  }
  pendingCounts_.clear();
  batch.instances = pendingInstances_;
  for (const auto& [handle, instance] : running_)
    if (notKept_.count(handle) == 0) batch.instances.push_back(instance);
  batch.overdrafts = pendingOverdrafts_;
  for (const auto& [key, overdraft] : openOverdrafts_) batch.overdrafts.push_back(overdraft);
  batch.waits = pendingWaits_;

  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      store_.Write(batch);
      Wrote(batch);
      sessionLive_ = true;
      newRun_ = false;
      lastWriteMs_ = nowMs;
      pendingInstances_.clear();
      pendingOverdrafts_.clear();
      pendingWaits_.clear();
      return;
    } catch (const SqliteError& e) {
      StoreFault fault = FaultOfSqliteCode(e.code());
      if (fault != StoreFault::kCorrupt || attempt > 0) {
        Failed(fault, WhyOf(e), nowMs);
        return;
      }
      if (!MoveCorruptFileAside(nowMs)) return;
      // A new file starts a new run: the handles of the old one mean nothing there.
      batch.beginRun = true;
    }
  }
}

void HistoryRecorder::WritePending(int64_t nowMs, std::optional<std::string> endSession) {
  WriteBatch batch;
  batch.atMs = nowMs;
  TakePendingCounts(batch);
  batch.instances = std::move(pendingInstances_);
  batch.overdrafts = std::move(pendingOverdrafts_);
  batch.waits = std::move(pendingWaits_);
  batch.endSession = std::move(endSession);
  pendingCounts_.clear();
  pendingInstances_.clear();
  pendingOverdrafts_.clear();
  pendingWaits_.clear();
  try {
    store_.Write(batch);
    Wrote(batch);
    lastWriteMs_ = nowMs;
    if (batch.endSession) sessionLive_ = false;
    return;
  } catch (const SqliteError& e) {
    // Who ran what is kept for the next session; the counts of the lost stretch are not (that
    // stretch becomes a period the history did not see).
    pendingInstances_ = std::move(batch.instances);
    pendingOverdrafts_ = std::move(batch.overdrafts);
    pendingWaits_ = std::move(batch.waits);
    StoreFault fault = FaultOfSqliteCode(e.code());
    if (fault == StoreFault::kCorrupt) {
      sessionLive_ = false;
      if (!MoveCorruptFileAside(nowMs)) return;
      newRun_ = true;
      if (runActive_ && !batch.endSession) StartSession(nowMs);
      return;
    }
    Failed(fault, WhyOf(e), nowMs);
  }
}

bool HistoryRecorder::MoveCorruptFileAside(int64_t nowMs) {
  try {
    store_.MoveAsideAndReopen(nowMs);
  } catch (const StoreFailure& f) {
    Failed(f.fault(), f.what(), nowMs);
    return false;
  }
  ++figures_.filesMovedAside;
  Notify("history: " + options_.file + " was corrupt; it was moved aside to " + store_.movedAside() +
         " and a new history begins");
  return true;
}

void HistoryRecorder::Failed(StoreFault fault, const std::string& why, int64_t nowMs) {
  ++figures_.writeFailures;
  store_.Close();
  sessionLive_ = false;
  pendingCounts_.clear();
  retryAtMs_ = nowMs + kRetryMs;
  std::string text;
  if (fault == StoreFault::kInUse) {
    text = "history: " + options_.file + ": " + why + "; this service goes on without history";
  } else {
    text = "history: cannot record into " + options_.file + ": " + why +
           "; the census goes on without history and tries again every " + std::to_string(kRetryMs / 1000) +
           " s";
  }
  // Said once for each kind of fault, not at every retry, nor when the same fault comes back soon
  // after a short recovery.
  if (!fault_ || *fault_ != fault) {
    bool repeat = lastSaid_ && *lastSaid_ == fault && nowMs - lastSaidMs_ < kRepeatNoticeMs;
    if (!repeat) {
      Notify(text);
      lastSaid_ = fault;
      lastSaidMs_ = nowMs;
    }
    faultSaid_ = faultSaid_ || !repeat;
  }
  fault_ = fault;
  faultText_ = text;
}

}  // namespace vendrake::history
