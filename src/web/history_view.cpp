/*
 * Builds the history page's figures. It flushes the recorder, takes its store, derives the step
 * boundaries of the period, asks BuildUsageReport for each application's steps, and then counts,
 * per step, the overdrafts that overlap it. With no store, or when reading throws, the view
 * carries a fault and no boundaries, so the renderers write no rows.
 */
#include "web/history_view.h"

#include <algorithm>
#include <exception>

#include "history/usage_report.h"

namespace vendrake::web {

namespace {
// Milliseconds.
constexpr int64_t kHour = 3'600'000;
constexpr int64_t kDay = 24 * kHour;
}  // namespace

std::vector<int64_t> PeriodBoundaries(const std::string& period, int64_t nowMs) {
  const int64_t step = period == "month" ? kDay : kHour;
  // The step counts are 30 days, 168 hours and 24 hours; any unknown period gets 24 hours.
  const int steps = period == "month" ? 30 : period == "week" ? 7 * 24 : 24;
  // now / step + 1 rounds up to the next step boundary. For example, 10:30 and 10:00 both give
  // 11:00, so the current step is always included.
  const int64_t end = (nowMs / step + 1) * step;  // the end of the current step
  std::vector<int64_t> boundaries;
  // There are steps + 1 boundaries, oldest first, and the last one is end.
  for (int k = steps; k >= 0; --k) boundaries.push_back(end - k * step);
  return boundaries;
}

HistoryView BuildHistoryView(history::HistoryRecorder& recorder, const CapOf& capOf,
                             const std::string& period) {
  HistoryView view;
  view.period = period;
  // The flush comes first so that the latest minutes are in the store before it is read.
  recorder.Flush();
  history::HistoryStore* store = recorder.Store();
  if (store == nullptr) {
    view.fault = recorder.Fault().empty() ? "The history file is not open." : recorder.Fault();
    return view;
  }
  const int64_t now = recorder.Now();
  view.boundaries = PeriodBoundaries(period, now);
  history::ReportQuery query;
  query.boundaries = view.boundaries;
  history::UsageReport report;
  try {
    report = history::BuildUsageReport(*store, query, now);
  } catch (const std::exception& e) {
    view.fault = std::string("The history cannot be read: ") + e.what();
    // The boundaries are cleared so that neither renderer writes rows for a failed read.
    view.boundaries.clear();
    return view;
  }
  for (const history::ApplicationUsage& usage : report.applications) {
    HistoryView::Application app;
    app.name = usage.application;
    // With no capOf given, cap stays unset.
    if (capOf) app.cap = capOf(usage.application);
    for (const history::StepFigures& f : usage.steps) app.peaks.push_back(f.peak);
    app.overdrafts.assign(usage.steps.size(), 0);
    for (const history::OverdraftRecord& o : report.overdrafts) {
      if (o.application != usage.application) continue;
      // An endMs of 0 marks an overdraft that is still open; it counts up to now.
      const int64_t end = o.endMs == 0 ? now : o.endMs;
      for (size_t k = 0; k + 1 < view.boundaries.size(); ++k)
        if (o.beginMs < view.boundaries[k + 1] && end > view.boundaries[k]) ++app.overdrafts[k];
    }
    view.applications.push_back(std::move(app));
  }
  return view;
}

}  // namespace vendrake::web
