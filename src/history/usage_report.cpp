/*
 * Builds a usage report over consecutive steps from the history store. For each application it
 * gives step figures of either its network count or its count of local instances. It also gives
 * the periods no session saw and the overdrafts in the range. Sessions first become
 * non-overlapping windows, which serve as the seen spans that SweepSteps sums over. Network
 * figures come from stored count changes, with the count carried in at a window's start; local
 * figures are rebuilt from the start and end times of instances. Applications are matched and
 * sorted by folded name.
 */
#include "history/usage_report.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>

#include "support/keyed_collection.h"

namespace vendrake::history {

namespace {

constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// A session as the report sees it: clipped to the period, and never overlapping the one before
// it (a clock set back could make two sessions overlap).
struct Window {
  int64_t startedMs = 0;  // when the session really began: counts are 0 there
  int64_t beginMs = 0;
  int64_t endMs = 0;
};

std::vector<Window> SeenWindows(const std::vector<SessionRow>& sessions, int64_t fromMs, int64_t untilMs) {
  std::vector<Window> windows;
  int64_t previousEnd = std::numeric_limits<int64_t>::min();
  for (const SessionRow& s : sessions) {
    // A window begins at the latest of the session's start, the period's start and the previous
    // window's end. It ends at the earlier of the two ends. Sessions [0,50) and [40,90) in period
    // [10,80) give [10,50) and [50,80).
    Window w{s.startedMs, std::max({s.startedMs, fromMs, previousEnd}), std::min(s.endMs, untilMs)};
    // A session that lies wholly outside the period, or wholly inside the previous window, leaves
    // no window.
    if (w.endMs <= w.beginMs) continue;
    windows.push_back(w);
    previousEnd = w.endMs;
  }
  return windows;
}

std::vector<Period> UnseenPeriods(const std::vector<Window>& windows, int64_t fromMs, int64_t untilMs) {
  std::vector<Period> unseen;
  int64_t t = fromMs;
  for (const Window& w : windows) {
    // Gaps before windows become unseen periods, clipped to untilMs. With windows [10,20) and
    // [30,40) in [0,40), the unseen periods are [0,10) and [20,30).
    if (w.beginMs > t) unseen.push_back({t, std::min(w.beginMs, untilMs)});
    t = std::max(t, w.endMs);
  }
  if (t < untilMs) unseen.push_back({t, untilMs});
  return unseen;
}

bool AnyUse(const std::vector<StepFigures>& steps) {
  return std::any_of(steps.begin(), steps.end(), [](const StepFigures& f) { return f.peak != 0; });
}

std::vector<StepFigures> NetFigures(HistoryStore& store, int64_t appId, const std::vector<int64_t>& b,
                                    const std::vector<Window>& windows) {
  std::vector<SeenSpan> spans;
  spans.reserve(windows.size());
  for (const Window& w : windows) {
    int32_t initial = 0;
    // A session that began before the window carries in its last count from before it.
    if (w.beginMs > w.startedMs) initial = store.LastNetCount(appId, w.startedMs, w.beginMs).value_or(0);
    spans.push_back({w.beginMs, w.endMs, initial});
  }
  std::vector<Change> changes;
  // Changes over the whole range are fetched once; SweepSteps ignores those that fall outside the
  // windows.
  for (const CountRow& row : store.NetCounts(appId, b.front(), b.back())) changes.push_back({row.atMs, row.count});
  return SweepSteps(b, spans, changes);
}

// The local count of one application from its instances: how many ran at each moment.
std::vector<StepFigures> LocalFigures(const std::vector<const InstanceRecord*>& instances,
                                      const std::vector<int64_t>& b, const std::vector<Window>& windows) {
  // A running instance ends at kForever, so it counts until the end of every later window.
  auto endOf = [](const InstanceRecord* r) { return r->end == InstanceEnd::kRunning ? kForever : r->endMs; };
  auto countAt = [&](int64_t t) {
    int32_t n = 0;
    for (const InstanceRecord* r : instances) n += r->startMs <= t && t < endOf(r) ? 1 : 0;
    return n;
  };
  std::map<int64_t, int32_t> delta;
  for (const InstanceRecord* r : instances) {
    // Only starts and ends strictly inside (b0, bn) become changes. Those at or before b0 are part
    // of countAt(b0), and those at or after bn are never used. Events at the same time add up into
    // one change.
    if (r->startMs > b.front() && r->startMs < b.back()) delta[r->startMs] += 1;
    int64_t end = endOf(r);
    if (end > b.front() && end < b.back()) delta[end] -= 1;
  }
  std::vector<Change> changes;
  // Each change carries the absolute count, built from countAt(b0) plus the deltas up to its time.
  int32_t value = countAt(b.front());
  for (const auto& [at, d] : delta) {
    value += d;
    changes.push_back({at, value});
  }
  std::vector<SeenSpan> spans;
  for (const Window& w : windows) {
    // The instances are known across the whole run, also where the file could not be written.
    int32_t initial = 0;
    // The initial value counts instances that began strictly before the window and had not ended
    // at its begin. Once a change inside the window applies, its absolute count replaces this
    // value.
    for (const InstanceRecord* r : instances) initial += r->startMs < w.beginMs && w.beginMs < endOf(r) ? 1 : 0;
    spans.push_back({w.beginMs, w.endMs, initial});
  }
  return SweepSteps(b, spans, changes);
}

bool Named(const std::vector<std::string>& names, std::string_view app) {
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return EqualsFoldedKey(n, app); });
}

}  // namespace

// SweepSteps needs at least one step and strictly increasing boundaries; the cap of
// kMaxReportSteps also bounds the size of the report.
void CheckBoundaries(const std::vector<int64_t>& b) {
  if (b.size() < 2) throw std::invalid_argument("a report needs at least two step boundaries");
  if (b.size() > kMaxReportSteps + 1) {
    throw std::invalid_argument("a report has at most " + std::to_string(kMaxReportSteps) + " steps");
  }
  for (size_t i = 1; i < b.size(); ++i) {
    if (b[i] <= b[i - 1]) throw std::invalid_argument("step boundaries must increase");
  }
}

UsageReport BuildUsageReport(HistoryStore& store, const ReportQuery& query, int64_t nowMs) {
  const std::vector<int64_t>& b = query.boundaries;
  CheckBoundaries(b);
  UsageReport report;
  report.boundaries = b;

  std::vector<Window> windows = SeenWindows(store.Sessions(b.front(), b.back(), nowMs), b.front(), b.back());
  // The unseen periods are clipped to now, so time still to come is not reported as unseen.
  report.unseen = UnseenPeriods(windows, b.front(), std::min(b.back(), std::max(nowMs, b.front())));

  std::vector<ApplicationUsage> apps;
  if (!query.local) {
    if (query.applications.empty()) {
      for (const ApplicationRef& app : store.Applications()) {
        std::vector<StepFigures> steps = NetFigures(store, app.id, b, windows);
        // When no names are asked for, each application in the file is swept, and only those with
        // some use are listed.
        if (AnyUse(steps)) apps.push_back({app.name, std::move(steps)});
      }
    } else {
      for (const std::string& name : query.applications) {
        // A name asked for twice, by folded key, is reported once.
        if (std::any_of(apps.begin(), apps.end(), [&](const ApplicationUsage& a) { return EqualsFoldedKey(a.application, name); }))
          continue;
        std::optional<ApplicationRef> app = store.Application(name);
        if (app) {
          apps.push_back({app->name, NetFigures(store, app->id, b, windows)});
        } else {
          // A name the file does not know is still listed, with zero figures for every step.
          apps.push_back({name, SweepSteps(b, {}, {})});
        }
      }
    }
  } else {
    // The figures need the application and the times of each instance: its user and command line
    // (up to kilobytes each) are not kept while a report is made.
    std::vector<InstanceRecord> instances;
    store.VisitInstances(b.front(), b.back(), [&](InstanceRecord& r) {
      instances.push_back({std::move(r.application), r.handle, r.uid, {}, r.pid, {}, r.startMs, r.endMs, r.end});
    });
    std::map<std::string, std::vector<const InstanceRecord*>> byApp;  // by folded name
    std::map<std::string, std::string> spelling;
    for (const InstanceRecord& r : instances) {
      std::string key = FoldKey(r.application);
      // The pointers stay valid because instances is not changed after this loop.
      byApp[key].push_back(&r);
      // emplace keeps the first spelling seen for each folded key.
      spelling.emplace(key, r.application);
    }
    if (query.applications.empty()) {
      for (const auto& [key, list] : byApp) {
        std::vector<StepFigures> steps = LocalFigures(list, b, windows);
        if (AnyUse(steps)) apps.push_back({spelling[key], std::move(steps)});
      }
    } else {
      for (const std::string& name : query.applications) {
        std::string key = FoldKey(name);
        if (std::any_of(apps.begin(), apps.end(), [&](const ApplicationUsage& a) { return FoldKey(a.application) == key; }))
          continue;
        auto it = byApp.find(key);
        // A name asked for that has no instances keeps the query's spelling and gets zero figures.
        apps.push_back({it != byApp.end() ? spelling[key] : name,
                        LocalFigures(it != byApp.end() ? it->second : std::vector<const InstanceRecord*>{}, b, windows)});
      }
    }
  }
  std::sort(apps.begin(), apps.end(), [](const ApplicationUsage& x, const ApplicationUsage& y) {
    return FoldKey(x.application) < FoldKey(y.application);
  });
  report.applications = std::move(apps);

  for (OverdraftRecord& o : store.Overdrafts(b.front(), b.back())) {
    // Overdrafts are listed for both kinds of report, limited to the named applications when any
    // are asked for.
    if (query.applications.empty() || Named(query.applications, o.application)) report.overdrafts.push_back(std::move(o));
  }
  return report;
}

}  // namespace vendrake::history
