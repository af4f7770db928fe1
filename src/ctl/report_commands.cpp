#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <string_view>

#include "ctl/commands.h"
#include "ctl/report_chart.h"
#include "ctl/report_format.h"
#include "ctl/report_period.h"
#include "ctl/terminal_text.h"
#include "vendrake/error.h"
#include "vendrake/history.h"

namespace vendrake::ctl {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A service that keeps no history does not serve the interface at all; say so rather than the
// bus's words for a member it does not know.
template <typename Call>
auto AskHistory(Call call) {
  try {
    return call();
  } catch (const Error& e) {
    if (e.Name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        e.Name == "org.freedesktop.DBus.Error.UnknownInterface")
      throw Error("", 0, "", "the service keeps no history (its registry file sets no HistoryFile)");
    throw;
  }
}

// What the history holds; none from a service that predates the question (its reports start where
// they are asked to, and every name is taken).
std::optional<HistoryExtent> AskExtent(const History& history) {
  try {
    return history.Extent();
  } catch (const Error& e) {
    // A service without a history says so at the report itself.
    if (e.Name == "org.freedesktop.DBus.Error.UnknownMethod" ||
        e.Name == "org.freedesktop.DBus.Error.UnknownInterface")
      return std::nullopt;
    throw;
  }
}

}  // namespace

int ShowReport(const Options& options) {
  const int64_t now = NowMs();
  // The period is read before the bus is opened: a time that cannot be read is a usage error.
  int64_t until = 0;
  int64_t since = 0;
  std::vector<int64_t> boundaries;
  try {
    until = options.until.empty() ? now : ParseWhen(options.until, now);
    since = options.since.empty() ? DefaultSince(options.step, until) : ParseWhen(options.since, now);
    boundaries = StepBoundaries(since, until, options.step);
  } catch (const UsageError& e) {
    std::cerr << "vendrakectl: report: " << TerminalSafe(e.what()) << '\n';
    return kExitUsage;
  }
  const History history(OpenBus(options));
  ReportView view;
  if (std::optional<HistoryExtent> extent = AskExtent(history)) {
    // A name the history does not know would only print rows of nothing.
    if (std::string unknown = UnknownApplication(options.apps, extent->Applications); !unknown.empty()) {
      std::cerr << "vendrakectl: report: " << TerminalSafe(unknown) << '\n';
      return kExitFailure;
    }
    // A young history: the steps before its first record would all be rows of nothing seen.
    if (extent->FirstMs > since && extent->FirstMs < until) {
      boundaries = StepBoundaries(extent->FirstMs, until, options.step);
      view.historyBeginsMs = extent->FirstMs;
    }
  }
  view.report = AskHistory([&] { return history.Report(boundaries, options.apps, options.local); });
  view.step = options.step;
  view.local = options.local;
  view.nowMs = now;
  if (!options.chart.empty()) {
    std::string error = WriteChart(view, options.chart);
    if (!error.empty()) {
      std::cerr << "vendrakectl: report: " << TerminalSafe(error) << '\n';
      return kExitFailure;
    }
    return 0;
  }
  switch (options.format) {
    case OutputFormat::kTable:
      std::cout << FormatReportTable(view);
      break;
    case OutputFormat::kCsv:
      std::cout << FormatReportCsv(view);
      break;
    case OutputFormat::kJson:
      std::cout << FormatReportJson(view);
      break;
  }
  return 0;
}

int ShowWho(const Options& options) {
  std::vector<HistoryInstance> running = AskHistory([&] { return History(OpenBus(options)).Running(); });
  const int64_t now = NowMs();
  std::cout << (options.format == OutputFormat::kJson ? FormatWhoJson(running, now) : FormatWhoTable(running, now));
  return 0;
}

}  // namespace vendrake::ctl
