/*
 * Follows how many instances of each application run across the network and keeps an open
 * overdraft while that count is above the application's cap. OnCensusChanged updates the counts
 * and Tick rereads the caps; both run Evaluate, which opens an overdraft, tracks its peak, or ends
 * it once the count has stayed at or under the cap for settleSeconds_. The end is dated to the
 * moment the count fell back. Each beginning and end goes to the trace, the journal and history_
 * when one is set. Refused starts and waits in the line are counted beside the overdrafts, and
 * Figures joins all of this with the current caps for status.
 */
#include "limits/overdraft_tracker.h"

#include <time.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <iterator>
#include <map>
#include <vector>

#include "support/journal.h"
#include "support/error_track.h"
#include "support/keyed_collection.h"
#include "support/trace.h"

namespace vendrake {

namespace {

// The caps are read again after this long on the tracker's clock when the census changes.
constexpr double kSettingsLifetimeSeconds = 1.0;

std::string WholeSeconds(double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", seconds);
  // Rounds to whole seconds, as the trace and the journal show them.
  return buf;
}

}  // namespace

// The coarse clock (a few milliseconds' resolution) is plenty for overdrafts counted in seconds and
// caps read once a second, and it is read at every census change: the fine clock cost more than
// the rest of the tracker's work there.
double OverdraftTracker::MonotonicSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

OverdraftTracker::OverdraftTracker(SettingsReader read, Clock clock, double settleSeconds)
    : read_(std::move(read)), clock_(std::move(clock)), settleSeconds_(settleSeconds) {}

void OverdraftTracker::ReadSettings() {
  settings_ = read_();
  settingsReadAt_ = clock_();
  settingsRead_ = true;
  ++settingsGeneration_;
}

void OverdraftTracker::ReadSettingsIfStale() {
  // Census changes reread the caps at most once per kSettingsLifetimeSeconds, and the first change
  // always reads them.
  if (!settingsRead_ || clock_() - settingsReadAt_ >= kSettingsLifetimeSeconds) ReadSettings();
}

void OverdraftTracker::OnCensusChanged(std::span<const CountChange> changes) {
  if (changes.empty()) return;
  ReadSettingsIfStale();
  for (const CountChange& change : changes) {
    std::string folded = FoldKey(change.application);
    auto it = apps_.find(folded);
    if (it == apps_.end()) {
      // An unknown application that reports zero, or a change without a machine, creates no entry.
      if (change.newCount == 0 || change.machine.empty()) continue;
      it = apps_.emplace(folded, Tracked{}).first;
    }
    Tracked& tracked = it->second;
    if (tracked.spelling != change.application) tracked.spelling = change.application;
    // Counted machine by machine: a starting peer's census holds the totals of a summary beside the
    // records of the machines that then answer, which for a moment add up to more than runs.
    if (!change.machine.empty()) {
      // Summed in 64 bits and clamped to [0, INT32_MAX], so a change can neither overflow nor go
      // negative. For example, netCount 3 with a machine going from 1 to 0 gives 2.
      int64_t counted = int64_t{tracked.netCount} + change.newCount - change.oldCount;
      tracked.netCount = static_cast<int32_t>(std::clamp<int64_t>(counted, 0, INT32_MAX));
    }
    // A zero network total in the change overrides the machine-by-machine sum.
    if (change.netCount == 0) tracked.netCount = 0;
    Evaluate(tracked);
    if (tracked.netCount == 0) ForgetIfIdle(folded);
  }
  // Open overdrafts of applications outside this batch are evaluated too, so their settle period
  // can end.
  EvaluateOpen();
}

void OverdraftTracker::EvaluateOpen() {
  if (open_.empty()) return;
  // A copy is taken because Evaluate may call End, which erases from open_ during the loop.
  std::vector<std::string> open(open_.begin(), open_.end());
  for (const std::string& folded : open) Evaluate(apps_.at(folded));
}

void OverdraftTracker::Tick() {
  // Always rereads the caps, unlike census changes, and evaluates every application, so settling
  // ends even when the census is quiet.
  ReadSettings();
  for (auto& [folded, tracked] : apps_) Evaluate(tracked);
}

void OverdraftTracker::OnServiceStopped() {
  double now = clock_();
  for (auto it = apps_.begin(); it != apps_.end();) {
    Tracked& tracked = it->second;
    tracked.netCount = 0;
    // An overdraft that was settling is dated to when its count fell back, otherwise to now.
    if (tracked.open) End(tracked, tracked.backAt.value_or(now));
    // Entries with history stay at count zero for Figures, and the others are dropped.
    it = tracked.HasHistory() ? std::next(it) : apps_.erase(it);
  }
}

void OverdraftTracker::NoteRefusedStart(std::string_view application, std::string_view reason) {
  auto [it, added] = apps_.try_emplace(FoldKey(application));
  if (added) it->second.spelling = std::string(application);
  ++it->second.refusedStarts;
  // Only "timeout" and "unreachable" get counters of their own. Figures counts any other reason as
  // refused at the cap.
  if (reason == "timeout") ++it->second.refusedTimedOut;
  if (reason == "unreachable") ++it->second.refusedUnreachable;
}

void OverdraftTracker::NoteWaiting(std::string_view application, int delta) {
  auto [it, added] = apps_.try_emplace(FoldKey(application));
  if (added) it->second.spelling = std::string(application);
  // Clamped at zero, so an extra decrement cannot make the waiting count negative.
  it->second.waiting = std::max(0, it->second.waiting + delta);
}

void OverdraftTracker::NoteWaitEnded(std::string_view application, double seconds) {
  auto [it, added] = apps_.try_emplace(FoldKey(application));
  if (added) it->second.spelling = std::string(application);
  Tracked& t = it->second;
  // Sized here because the entry may have been made by another Note or by a census change.
  t.waitBuckets.resize(std::size(kWaitBuckets));
  for (size_t i = 0; i < std::size(kWaitBuckets); ++i)
    if (seconds <= kWaitBuckets[i]) ++t.waitBuckets[i];
  ++t.waitsEnded;
  t.waitSecondsSum += seconds;
}

void OverdraftTracker::Evaluate(Tracked& tracked) {
  // The cap is looked up again only when the settings have been reread since the last lookup.
  if (tracked.capGeneration != settingsGeneration_) {
    tracked.cap = settings_.CapOf(tracked.spelling);
    tracked.capGeneration = settingsGeneration_;
  }
  const std::optional<int32_t> cap = tracked.cap;
  bool over = cap && tracked.netCount > *cap;
  if (over && !tracked.open) {
    Begin(tracked, *cap);
  } else if (over) {
    tracked.peak = std::max(tracked.peak, tracked.netCount);
    // A count that rises above the cap again cancels any settling under way.
    tracked.backAt.reset();
  } else if (tracked.open && !cap) {
    End(tracked, clock_());  // the cap itself is gone: nothing to wait for
  } else if (tracked.open) {
    double now = clock_();
    if (!tracked.backAt) tracked.backAt = now;
    // With settleSeconds_ 10, a count that falls back at 100 s and is evaluated at 110 s ends the
    // overdraft dated 100 s.
    if (now - *tracked.backAt >= settleSeconds_) End(tracked, *tracked.backAt);
  }
}

void OverdraftTracker::Begin(Tracked& tracked, int32_t cap) {
  tracked.open = true;
  open_.insert(FoldKey(tracked.spelling));
  tracked.backAt.reset();
  tracked.openCap = cap;
  // The peak starts at the count that opened the overdraft and only grows while it stays open.
  tracked.peak = tracked.netCount;
  tracked.openedAt = clock_();
  ++tracked.overdrafts;
  TraceWrite(level::kLifeCycle, FormatText("Overdraft of {0}: {1} running, cap {2}...", tracked.spelling,
                                           tracked.netCount, cap));
  journal::Write(journal::kWarning, "overdraft-began",
                 FormatText("Overdraft of {0}: {1} running, cap {2}", tracked.spelling, tracked.netCount, cap),
                 {{"APPLICATION", tracked.spelling},
                  {"RUNNING", std::to_string(tracked.netCount)},
                  {"CAP", std::to_string(cap)}});
  if (history_ != nullptr)
    history_->OnOverdraftBegan({tracked.spelling, cap, tracked.netCount, tracked.peak, 0});
}

void OverdraftTracker::End(Tracked& tracked, double endedAt) {
  // Clamped so that an end dated before the opening adds no negative time.
  double seconds = std::max(0.0, endedAt - tracked.openedAt);
  tracked.open = false;
  tracked.backAt.reset();
  open_.erase(FoldKey(tracked.spelling));
  tracked.closedSeconds += seconds;
  TraceWrite(level::kLifeCycle,
             FormatText("Overdraft of {0} over after {1} s: peak {2}, cap {3}, now {4}!", tracked.spelling,
                        WholeSeconds(seconds), tracked.peak, tracked.openCap, tracked.netCount));
  journal::Write(journal::kNotice, "overdraft-ended",
                 FormatText("Overdraft of {0} over after {1} s: peak {2}, cap {3}", tracked.spelling,
                            WholeSeconds(seconds), tracked.peak, tracked.openCap),
                 {{"APPLICATION", tracked.spelling},
                  {"PEAK", std::to_string(tracked.peak)},
                  {"CAP", std::to_string(tracked.openCap)},
                  {"SECONDS", WholeSeconds(seconds)}});
  if (history_ != nullptr)
    history_->OnOverdraftEnded({tracked.spelling, tracked.openCap, tracked.netCount, tracked.peak, seconds});
}

void OverdraftTracker::ForgetIfIdle(const std::string& folded) {
  auto it = apps_.find(folded);
  // An entry is kept while it has history, even at count zero.
  if (it != apps_.end() && !it->second.HasHistory()) apps_.erase(it);
}

int32_t OverdraftTracker::NetworkCount(std::string_view application) const {
  auto it = apps_.find(FoldKey(application));
  return it == apps_.end() ? 0 : it->second.netCount;
}

std::vector<LimitFigures> OverdraftTracker::Figures() {
  ReadSettingsIfStale();
  EvaluateOpen();
  std::map<std::string, LimitFigures> byName;
  // Every capped application is listed, even one this tracker has never seen.
  for (const Cap& cap : settings_.Caps()) {
    LimitFigures& figures = byName[FoldKey(cap.application)];
    figures.application = cap.application;
    figures.cap = cap.cap;
    figures.line = settings_.Action() == LimitAction::kQueue;
    figures.waitBuckets.resize(std::size(kWaitBuckets));
  }
  double now = clock_();
  for (const auto& [folded, tracked] : apps_) {
    auto it = byName.find(folded);
    if (it == byName.end()) {
      // Applications without a cap are listed only when they have history.
      if (!tracked.HasHistory()) continue;
      it = byName.emplace(folded, LimitFigures{}).first;
    }
    LimitFigures& figures = it->second;
    figures.application = tracked.spelling;
    figures.overdraft = tracked.open;
    figures.refusedStarts = tracked.refusedStarts;
    figures.line = settings_.Action() == LimitAction::kQueue || tracked.waiting != 0 || tracked.waitsEnded != 0;
    figures.waiting = tracked.waiting;
    figures.refusedTimedOut = tracked.refusedTimedOut;
    figures.refusedUnreachable = tracked.refusedUnreachable;
    // Whatever is refused for neither a timeout nor an unreachable cluster counts as refused at
    // the cap.
    figures.refusedAtCap = tracked.refusedStarts - tracked.refusedTimedOut - tracked.refusedUnreachable;
    figures.waitBuckets = tracked.waitBuckets;
    // Padded to the bucket count in case this entry never recorded a wait.
    figures.waitBuckets.resize(std::size(kWaitBuckets));
    figures.waitsEnded = tracked.waitsEnded;
    figures.waitSecondsSum = tracked.waitSecondsSum;
    figures.overdrafts = tracked.overdrafts;
    // While the count settles the seconds stand still, so the sum never goes back when the end is
    // dated to the moment the count fell back.
    double until = tracked.backAt.value_or(now);
    figures.overdraftSeconds =
        tracked.closedSeconds + (tracked.open ? std::max(0.0, until - tracked.openedAt) : 0.0);
  }
  std::vector<LimitFigures> result;
  result.reserve(byName.size());
  // byName is a std::map keyed by folded name, so the result comes out in folded-name order.
  for (auto& [folded, figures] : byName) result.push_back(std::move(figures));
  return result;
}

}  // namespace vendrake
