// Draws the chart of a sample report for the documentation: two days of three applications (or of
// APPLICATIONS of them) recorded into a history file by the recorder, reported by hour, drawn as
// vendrakectl draws it. Editor has a cap of 5, which its peaks pass now and then.
//   report_chart_picture OUT.png|OUT.svg [APPLICATIONS]
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ctl/report_chart.h"
#include "ctl/report_period.h"
#include "history/history_recorder.h"
#include "history/usage_report.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s OUT.png|OUT.svg [APPLICATIONS]\n", argv[0]);
    return 2;
  }
  const int count = argc == 3 ? std::atoi(argv[2]) : 3;
  setenv("TZ", "UTC", 1);
  using namespace vendrake;
  const int64_t hour = 3600 * 1000;
  const int64_t start = 1736121600000;  // 2025-01-06 00:00 UTC, a Monday
  int64_t now = start;
  char dir[] = "/tmp/vendrake-chart-XXXXXX";
  if (mkdtemp(dir) == nullptr) return 1;
  history::RecorderOptions options;
  options.file = std::string(dir) + "/history.db";
  options.clock = [&] { return now; };
  options.notify = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
  history::HistoryRecorder recorder(options);

  // Working hours fill the licences; the service is down for three hours and a half on the second
  // night, and comes back 20 minutes into an hour.
  std::mt19937 random(4);
  std::vector<std::pair<std::string, int>> apps = {{"Editor", 6}, {"Calc", 4}, {"Draw", 2}};
  const char* more[] = {"Viewer",     "Mapper",  "Scheduler", "Compiler",   "Profiler",   "Spreadsheet Pro",
                        "Designer",   "Modeler", "Renderer",  "Mixer",      "Translator", "Dictionary",
                        "Statistics", "Solver",  "Simulator", "Typesetter", "Archiver"};
  for (int i = 3; i < count && i - 3 < static_cast<int>(std::size(more)); ++i)
    apps.push_back({more[i - 3], 1 + i % 9});
  std::optional<int64_t> overdraftFrom;
  auto run = [&](int64_t from, int64_t until) {
    now = from;
    recorder.OnServiceStarted();
    for (; now < until; now += 5 * 60 * 1000) {
      int h = static_cast<int>((now / hour) % 24);
      bool working = h >= 8 && h < 18;
      for (const auto& [name, most] : apps) {
        if (std::uniform_int_distribution<int>(0, 3)(random) != 0) continue;
        int high = working ? most : most / 3;
        CountChange change{name, "10.0.0.1", 0, std::uniform_int_distribution<int>(0, high)(random), 0};
        // Editor above its cap of 5: an overdraft, as the service would record it.
        if (name == "Editor" && change.newCount > 5 && !overdraftFrom) overdraftFrom = now;
        if (name == "Editor" && change.newCount <= 5 && overdraftFrom) {
          recorder.OnOverdraft({"Editor", 5, *overdraftFrom, now, 6});
          overdraftFrom.reset();
        }
        change.netCount = change.newCount;
        recorder.OnCensusChanged(std::span<const CountChange>(&change, 1));
      }
      recorder.Tick(now);
    }
    recorder.OnServiceStopped();
  };
  run(start, start + 26 * hour);
  run(start + 29 * hour + 20 * 60 * 1000, start + 48 * hour);

  history::ReportQuery query;
  for (int64_t t = start; t <= start + 48 * hour; t += hour) query.boundaries.push_back(t);
  history::UsageReport usage = history::BuildUsageReport(*recorder.Store(), query, now);

  ctl::ReportView view;
  view.step = ctl::ReportStep::kHour;
  view.nowMs = now;
  view.report.Boundaries = usage.boundaries;
  for (const history::ApplicationUsage& app : usage.applications) {
    for (size_t k = 0; k < app.steps.size(); ++k) {
      const history::StepFigures& f = app.steps[k];
      view.report.Steps.push_back(
          {app.application, static_cast<int32_t>(k), f.peak, f.average, f.inUseMs, f.seenMs});
    }
  }
  for (const history::Period& p : usage.unseen) view.report.Unseen.push_back({p.beginMs, p.endMs});
  for (const history::OverdraftRecord& o : usage.overdrafts)
    view.report.Overdrafts.push_back({o.application, o.cap, o.beginMs, o.endMs, o.peak});
  view.report.Caps.push_back({"Editor", 5});
  std::string error = ctl::WriteChart(view, argv[1]);
  std::filesystem::remove_all(dir);
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  return 0;
}
