// Reports checked against a brute-force replay of scripted sessions: the recorder writes what a
// script of census changes, instances, starts, stops and kills makes it write, and every report
// figure must equal what a millisecond-by-millisecond replay of the same script gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "history/usage_report.h"
#include "history_fixture.h"

namespace vendrake::history {
namespace {

using testing::FakeClock;
using testing::kT0;
using testing::TempDir;

const std::vector<std::string> kApps = {"Editor", "Calc", "Draw"};

// What the script did, as the replay needs it.
struct ScriptedSession {
  int64_t beginMs = 0;
  int64_t endMs = 0;  // stop, last write before a kill, or the report's now for the live one
  std::map<std::string, std::vector<std::pair<int64_t, int32_t>>> changes;
};
struct ScriptedInstance {
  std::string app;
  int64_t startMs = 0;
  int64_t endMs = INT64_MAX;
};

enum class SessionEnd { kStop, kKill, kLive };

class Script {
 public:
  explicit Script(unsigned seed) : random_(seed) {}

  // Runs one session of the service from now for about lengthMs, then ends it.
  void RunSession(int64_t lengthMs, SessionEnd end) {
    if (!recorder_) recorder_ = testing::MakeRecorder(dir_.Path("history.db"), clock_, notes_);
    ScriptedSession session;
    session.beginMs = clock_.now;
    recorder_->OnServiceStarted();
    std::map<std::string, int32_t> value;
    std::map<std::string, int64_t> nextChange;
    for (const std::string& app : kApps) nextChange[app] = clock_.now + Pick(0, 12) * 250;
    std::vector<size_t> running;
    const int64_t quietFrom = clock_.now + lengthMs;
    int32_t handle = 0;
    while (clock_.now < quietFrom) {
      for (const std::string& app : kApps) {
        if (nextChange[app] != clock_.now) continue;
        // Far enough apart that a fall is written before the next change (see kSettleMs).
        nextChange[app] = clock_.now + 2500 + Pick(0, 20) * 250;
        int32_t v = Pick(0, 6);
        if (v == value[app]) continue;
        value[app] = v;
        session.changes[app].emplace_back(clock_.now, v);
        CountChange change = testing::NetChange(app, v);
        if (Pick(0, 4) == 0) {
          // A peer's summary, whose total the census takes on its word: the history keeps the
          // machines' counts and leaves it out.
          CountChange summary = change;
          summary.machine.clear();
          summary.netCount = v + 3;
          recorder_->OnCensusChanged(std::span<const CountChange>(&summary, 1));
        }
        recorder_->OnCensusChanged(std::span<const CountChange>(&change, 1));
      }
      if (Pick(0, 40) == 0) {
        InstanceRecord instance;
        instance.application = kApps[static_cast<size_t>(Pick(0, 2))];
        instance.handle = ++handle;
        recorder_->OnInstanceStarted(instance);
        running.push_back(instances_.size());
        instances_.push_back({instance.application, clock_.now});
      }
      if (!running.empty() && Pick(0, 50) == 0) {
        size_t which = static_cast<size_t>(Pick(0, static_cast<int>(running.size()) - 1));
        size_t index = running[which];
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(which));
        recorder_->OnInstanceEnded(HandleOf(index, session.beginMs), InstanceEnd::kRelease);
        instances_[index].endMs = clock_.now;
      }
      recorder_->Tick(clock_.now);
      clock_.now += 250;
    }
    // A quiet spell, so that every change has been written when the session ends.
    for (int i = 0; i < 16; ++i, clock_.now += 250) recorder_->Tick(clock_.now);
    switch (end) {
      case SessionEnd::kStop:
        recorder_->OnServiceStopped();
        session.endMs = clock_.now;
        break;
      case SessionEnd::kKill:
        // Killed: the file keeps what was written; the history saw the census until then.
        session.endMs = recorder_->lastWriteMs();
        recorder_.reset();
        break;
      case SessionEnd::kLive:
        recorder_->Flush();
        session.endMs = clock_.now;
        break;
    }
    if (end != SessionEnd::kLive) {
      for (size_t index : running) instances_[index].endMs = session.endMs;
    }
    sessionStarts_.push_back(session.beginMs);
    sessions_.push_back(std::move(session));
  }

  void Wait(int64_t ms) { clock_.now += ms; }

  // The replay: the figures of one application's series (or of its local instances) per step.
  std::vector<StepFigures> Replay(const std::vector<int64_t>& b, const std::string& app, bool local) const {
    std::vector<StepFigures> figures(b.size() - 1);
    std::vector<long double> area(figures.size(), 0);
    std::vector<bool> any(figures.size(), false);
    for (const ScriptedSession& s : sessions_) {
      auto it = s.changes.find(app);
      size_t next = 0;
      int32_t v = 0;
      size_t step = 0;
      for (int64_t t = std::max(s.beginMs, b.front()); t < std::min(s.endMs, b.back()); ++t) {
        while (b[step + 1] <= t) ++step;
        int32_t value;
        if (local) {
          value = 0;
          for (const ScriptedInstance& i : instances_) value += i.app == app && i.startMs <= t && t < i.endMs;
        } else {
          if (it != s.changes.end()) {
            while (next < it->second.size() && it->second[next].first <= t) v = it->second[next++].second;
          }
          value = v;
        }
        StepFigures& f = figures[step];
        if (!any[step] || value > f.peak) f.peak = value;
        any[step] = true;
        area[step] += value;
        f.inUseMs += value > 0;
        f.seenMs += 1;
      }
    }
    for (size_t k = 0; k < figures.size(); ++k) {
      if (figures[k].seenMs > 0) figures[k].average = static_cast<double>(area[k] / figures[k].seenMs);
    }
    return figures;
  }

  std::vector<Period> Unseen(int64_t from, int64_t until) const {
    std::vector<Period> unseen;
    int64_t t = from;
    for (const ScriptedSession& s : sessions_) {
      if (s.beginMs >= until) break;
      if (s.beginMs > t) unseen.push_back({t, s.beginMs});
      t = std::max(t, s.endMs);
    }
    if (t < until) unseen.push_back({t, until});
    return unseen;
  }

  UsageReport Report(const std::vector<int64_t>& boundaries, bool local) {
    std::unique_ptr<HistoryRecorder> reader =
        recorder_ ? nullptr : testing::MakeRecorder(dir_.Path("history.db"), clock_, notes_);
    HistoryRecorder& r = recorder_ ? *recorder_ : *reader;
    r.Flush();
    EXPECT_NE(r.Store(), nullptr);
    ReportQuery query;
    query.boundaries = boundaries;
    query.applications = kApps;
    query.local = local;
    return BuildUsageReport(*r.Store(), query, clock_.now);
  }

  int64_t now() const { return clock_.now; }
  const std::vector<std::string>& notes() const { return notes_; }

 private:
  int Pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  int32_t HandleOf(size_t index, int64_t sessionBegin) const {
    // Handles count from 1 within the session, in the order the instances started.
    int32_t handle = 0;
    for (size_t i = 0; i <= index; ++i) handle += instances_[i].startMs >= sessionBegin;
    return handle;
  }

  std::mt19937 random_;
  TempDir dir_;
  FakeClock clock_;
  std::vector<std::string> notes_;
  std::unique_ptr<HistoryRecorder> recorder_;
  std::vector<ScriptedSession> sessions_;
  std::vector<int64_t> sessionStarts_;
  std::vector<ScriptedInstance> instances_;
};

void ExpectSameFigures(const std::vector<StepFigures>& got, const std::vector<StepFigures>& want,
                       const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].peak, want[k].peak) << what << " step " << k;
    EXPECT_NEAR(got[k].average, want[k].average, 1e-9) << what << " step " << k;
    EXPECT_EQ(got[k].inUseMs, want[k].inUseMs) << what << " step " << k;
    EXPECT_EQ(got[k].seenMs, want[k].seenMs) << what << " step " << k;
  }
}

void CheckAgainstReplay(Script& script, const std::vector<int64_t>& b) {
  for (bool local : {false, true}) {
    UsageReport report = script.Report(b, local);
    ASSERT_EQ(report.applications.size(), kApps.size());
    for (const ApplicationUsage& usage : report.applications) {
      ExpectSameFigures(usage.steps, script.Replay(b, usage.application, local),
                        usage.application + (local ? " (local)" : " (network)"));
    }
    EXPECT_EQ(report.unseen, script.Unseen(b.front(), std::min(b.back(), script.now())));
  }
}

// Whole seconds from a little before the first start: every fifth second is a step boundary, and
// the script's changes fall on quarter seconds, so many fall exactly on a boundary.
std::vector<int64_t> EvenSteps(int64_t from, int64_t until, int64_t step) {
  std::vector<int64_t> b;
  for (int64_t t = from; t < until; t += step) b.push_back(t);
  b.push_back(until);
  return b;
}

TEST(ReportReplay, StoppedKilledAndLiveSessionsMatchTheReplayAtEveryStep) {
  for (unsigned seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Script script(seed);
    script.Wait(3000);
    script.RunSession(40000, SessionEnd::kStop);
    script.Wait(12345);
    script.RunSession(30000, SessionEnd::kKill);
    script.Wait(20000);
    script.RunSession(35000, SessionEnd::kLive);
    CheckAgainstReplay(script, EvenSteps(kT0, script.now(), 5000));
  }
}

TEST(ReportReplay, StepsThatBeginInsideASessionCarryInItsValue) {
  Script script(7);
  script.RunSession(60000, SessionEnd::kStop);
  // Odd boundaries that begin in the middle of the session and of quiet stretches.
  CheckAgainstReplay(script, {kT0 + 7777, kT0 + 8000, kT0 + 21001, kT0 + 21002, kT0 + 45250, kT0 + 59999});
}

TEST(ReportReplay, AStepWithNoChangeHoldsTheValueCarriedIntoIt) {
  Script script(11);
  script.RunSession(20000, SessionEnd::kLive);
  int64_t end = script.now();
  // One step inside a stretch between two changes: at most one change falls in 200 ms.
  CheckAgainstReplay(script, {kT0 + 10001, kT0 + 10201, end});
}

TEST(ReportReplay, APeriodTheServiceDidNotSeeIsReportedAndCountsForNothing) {
  Script script(5);
  script.RunSession(20000, SessionEnd::kStop);
  script.Wait(30000);
  script.RunSession(20000, SessionEnd::kKill);
  script.Wait(30000);
  // A step wholly inside the gap has nothing seen; the report after the kill reopens the file.
  std::vector<int64_t> b = {kT0, kT0 + 25000, kT0 + 45000, kT0 + 60000, script.now()};
  CheckAgainstReplay(script, b);
  UsageReport report = script.Report(b, false);
  for (const ApplicationUsage& usage : report.applications) EXPECT_EQ(usage.steps[1].seenMs, 0);
  EXPECT_EQ(report.unseen.size(), 2u);
}

}  // namespace
}  // namespace vendrake::history
