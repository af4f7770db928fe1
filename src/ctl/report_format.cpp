/*
 * Renders a ReportView (a history report with its step, scope, current time and history start) as
 * a padded text table, a CSV file or an ordered JSON document, and renders running instances as a
 * table or JSON. Each formatter finds a step's period in report.Boundaries: step k runs from
 * Boundaries[k] to Boundaries[k+1], so Boundaries must hold at least Step+2 entries. Names and
 * commands pass through TerminalSafe before they reach a table or CSV. JSON is dumped whole and
 * then passed through TerminalSafeJson. Times are written with the period helpers LocalMinutes,
 * LocalIso, StepLabel and Duration.
 */
#include "ctl/report_format.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "ctl/report_period.h"
#include "ctl/terminal_text.h"

namespace vendrake::ctl {

namespace {

using nlohmann::ordered_json;

// Two decimals for averages, for example 1.5 gives "1.50".
std::string Fixed(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

// A share that never rounds to what it is not: a little is "<1%", not 0 %, and nearly all is
// ">99%", not 100 %.
std::string Percent(int64_t part, int64_t whole) {
  // A step that lies wholly in the future has a past length of 0, so it shows "-" and nothing is
  // divided by zero.
  if (whole <= 0) return "-";
  if (part <= 0) return "0%";
  if (part >= whole) return "100%";
  // Examples: 1 of 200 is 0.5, which gives "<1%"; 199 of 200 is 99.5, which gives ">99%"; 1 of 3
  // is 33.3, which gives "33%".
  const double percent = 100.0 * static_cast<double>(part) / static_cast<double>(whole);
  if (percent < 1) return "<1%";
  if (percent > 99) return ">99%";
  char text[16];
  std::snprintf(text, sizeof text, "%.0f%%", percent);
  return text;
}

// Pads text to width in columns (characters of terminal-safe text): on the right, or on the
// left for numbers.
std::string Pad(const std::string& text, size_t width, bool right = false) {
  // Width is measured with TerminalColumns rather than size(), so the fill follows the columns the
  // text takes. Text that is already wider is returned uncut, so one long cell pushes the rest of
  // its row to the right.
  const size_t columns = TerminalColumns(text);
  if (columns >= width) return text;
  std::string fill(width - columns, ' ');
  return right ? fill + text : text + fill;
}

// A text field of CSV: escaped as the table shows it, so that a control byte reaches neither a
// terminal nor a program that splits lines, then quoted as RFC 4180 says where it holds a comma,
// a quote or a line break (doubling the quotes).
std::string Csv(const std::string& raw) {
  const std::string field = TerminalSafe(raw);
  // Example: a,b becomes "a,b", and say "hi" becomes "say ""hi""".
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + '"';
}

// A JSON document as dumped, safe on a terminal (see TerminalSafeJson).
std::string Dumped(const ordered_json& j) {
  // Indent 2 with non-ASCII left as is; the replace handler substitutes invalid UTF-8 rather than
  // throwing, and a final newline ends the output.
  return TerminalSafeJson(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) + "\n";
}

// Linear search for the first cap whose name matches exactly, case included; returns null when the
// application has no cap.
const HistoryCap* CapOf(const HistoryReport& report, const std::string& app) {
  for (const HistoryCap& cap : report.Caps)
    if (cap.Application == app) return &cap;
  return nullptr;
}

// The applications of the report in the order the service gave them.
std::vector<std::string> Applications(const HistoryReport& report) {
  // A name is added whenever it differs from the previous step's name, so each application appears
  // once only if its steps are contiguous in Steps.
  std::vector<std::string> names;
  for (const HistoryStep& step : report.Steps)
    if (names.empty() || names.back() != step.Application) names.push_back(step.Application);
  return names;
}

// Decides whether StepLabel prints the calendar form. A day report whose --since is 14:30 labels
// its first row with date and time, and every later row with date and weekday.
bool Aligned(const ReportView& view, const HistoryStep& step) {
  // Only the first step may begin at --since rather than on a whole step.
  return step.Step > 0 || IsWholeStep(view.report.Boundaries.front(), view.step);
}

// The length of a step that lies in the past: what the service could have seen of it.
int64_t PastLength(const ReportView& view, const HistoryStep& step) {
  const std::vector<int64_t>& b = view.report.Boundaries;
  // The end is clamped between the step's start and its boundary. Example for a step from 10:00 to
  // 11:00: now at 10:15 gives 15 minutes, now at 12:00 gives 60 minutes, and now at 09:00 gives 0.
  int64_t end = std::min(b[static_cast<size_t>(step.Step) + 1],
                         std::max(view.nowMs, b[static_cast<size_t>(step.Step)]));
  return end - b[static_cast<size_t>(step.Step)];
}

// ASCII-only case folding: letters outside A–Z, including every non-ASCII byte, must match
// exactly.
bool SameName(std::string_view a, std::string_view b) {
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return fold(x) == fold(y); });
}

}  // namespace

// Names are matched with SameName, so "Foo" is found as "foo". An empty asked list returns the
// empty string.
std::string UnknownApplication(const std::vector<std::string>& asked, const std::vector<std::string>& known) {
  for (const std::string& name : asked) {
    if (std::any_of(known.begin(), known.end(), [&](const std::string& k) { return SameName(k, name); }))
      continue;
    std::string line = "the history names no application '" + name + "'";
    // Here no application is known at all, so the line says so instead of listing names.
    if (known.empty()) return line + "; it names none yet";
    line += "; it names ";
    // Known names are joined with ", " in the order given.
    for (size_t i = 0; i < known.size(); ++i) line += (i > 0 ? ", " : "") + known[i];
    return line;
  }
  return {};
}

std::string FormatReportTable(const ReportView& view) {
  const HistoryReport& r = view.report;
  std::ostringstream out;
  out << (view.local ? "Use at this machine" : "Use on the network") << " by " << StepName(view.step) << ", "
      << LocalMinutes(r.Boundaries.front()) << " to " << LocalMinutes(r.Boundaries.back())
      << " (local time)\n";
  // Zero means the period did not reach back past the first record.
  if (view.historyBeginsMs != 0)
    out << "The history begins at " << LocalMinutes(view.historyBeginsMs) << "; the report starts there.\n";
  if (r.Steps.empty()) {
    out << "No application was in use.\n";
  } else {
    // Names come from any host on the LAN: shown escaped, never raw.
    size_t nameWidth = std::string("APPLICATION").size();
    // The width is measured on the escaped name, so a name that escaping lengthens widens the
    // whole column.
    for (const HistoryStep& s : r.Steps)
      nameWidth = std::max(nameWidth, TerminalColumns(TerminalSafe(s.Application)));
    // Sixteen columns fit the longest label, "YYYY-MM-DD HH:MM".
    const size_t fromWidth = 16;
    out << Pad("APPLICATION", nameWidth) << "  " << Pad("FROM", fromWidth) << "  " << Pad("PEAK", 5, true)
        << "  " << Pad("AVERAGE", 8, true) << "  " << Pad("IN USE", 8, true) << "  " << Pad("SEEN", 5, true)
        << '\n';
    for (const HistoryStep& s : r.Steps) {
      // A step the service never saw shows "-" for peak, average and in use, so that it is not
      // read as zero use.
      bool seen = s.SeenMs > 0;
      std::string peak = seen ? std::to_string(s.Peak) : "-";
      // "!" is only added to seen steps. Example: cap 5 and peak 7 give "7!".
      if (const HistoryCap* cap = CapOf(r, s.Application); cap && seen && s.Peak > cap->Cap) peak += "!";
      out << Pad(TerminalSafe(s.Application), nameWidth) << "  "
          << Pad(StepLabel(r.Boundaries[static_cast<size_t>(s.Step)], view.step, Aligned(view, s)), fromWidth)
          << "  " << Pad(peak, 5, true) << "  " << Pad(seen ? Fixed(s.Average) : "-", 8, true) << "  "
          << Pad(seen ? Duration(s.InUseMs) : "-", 8, true) << "  "
          << Pad(Percent(s.SeenMs, PastLength(view, s)), 5, true) << '\n';
    }
  }
  for (const HistoryCap& cap : r.Caps)
    out << "Cap: " << TerminalSafe(cap.Application) << " " << cap.Cap << " (! marks a peak above it)\n";
  for (const HistoryPeriod& p : r.Unseen) {
    // Each gap is shown with its length, taken as EndMs minus BeginMs.
    out << "Not seen: " << LocalMinutes(p.BeginMs) << " to " << LocalMinutes(p.EndMs) << " ("
        << Duration(p.EndMs - p.BeginMs) << ", the service was not running)\n";
  }
  for (const HistoryOverdraft& o : r.Overdrafts) {
    // An EndMs of 0 marks an overdraft that has not ended.
    out << "Overdraft: " << TerminalSafe(o.Application) << " above its cap of " << o.Cap << " from "
        << LocalMinutes(o.BeginMs)
        << (o.EndMs == 0 ? std::string(", still open") : " to " + LocalMinutes(o.EndMs)) << ", peak "
        << o.Peak << '\n';
  }
  return out.str();
}

std::string FormatReportCsv(const ReportView& view) {
  const HistoryReport& r = view.report;
  std::ostringstream out;
  out << "application,begin,end,peak,average,in_use_seconds,seen_seconds\n";
  for (const HistoryStep& s : r.Steps) {
    bool seen = s.SeenMs > 0;
    // Peak and average stay empty for unseen steps. Seconds are always written, truncated to whole
    // seconds, so 1999 ms gives 1.
    out << Csv(s.Application) << ',' << LocalIso(r.Boundaries[static_cast<size_t>(s.Step)]) << ','
        << LocalIso(r.Boundaries[static_cast<size_t>(s.Step) + 1]) << ','
        << (seen ? std::to_string(s.Peak) : "") << ',' << (seen ? Fixed(s.Average) : "") << ','
        << s.InUseMs / 1000 << ',' << s.SeenMs / 1000 << '\n';
  }
  return out.str();
}

std::string FormatReportJson(const ReportView& view) {
  const HistoryReport& r = view.report;
  ordered_json j;
  // ordered_json keeps keys in insertion order, so the document reads in the order written here.
  j["scope"] = view.local ? "local" : "network";
  j["by"] = StepName(view.step);
  j["since"] = LocalIso(r.Boundaries.front());
  j["until"] = LocalIso(r.Boundaries.back());
  if (view.historyBeginsMs != 0) j["historyBegins"] = LocalIso(view.historyBeginsMs);
  j["applications"] = ordered_json::array();
  // Every step is scanned once per application, and each application's steps keep their order in
  // Steps.
  for (const std::string& name : Applications(r)) {
    ordered_json app;
    app["name"] = name;
    const HistoryCap* cap = CapOf(r, name);
    // JSON null rather than a missing key when the application has no cap.
    app["cap"] = cap ? ordered_json(cap->Cap) : ordered_json(nullptr);
    app["steps"] = ordered_json::array();
    for (const HistoryStep& s : r.Steps) {
      if (s.Application != name) continue;
      bool seen = s.SeenMs > 0;
      ordered_json step;
      step["begin"] = LocalIso(r.Boundaries[static_cast<size_t>(s.Step)]);
      step["end"] = LocalIso(r.Boundaries[static_cast<size_t>(s.Step) + 1]);
      step["peak"] = seen ? ordered_json(s.Peak) : ordered_json(nullptr);
      step["average"] = seen ? ordered_json(s.Average) : ordered_json(nullptr);
      // Fractional seconds, unlike the CSV: 1500 ms gives 1.5.
      step["inUseSeconds"] = s.InUseMs / 1000.0;
      step["seenSeconds"] = s.SeenMs / 1000.0;
      app["steps"].push_back(step);
    }
    j["applications"].push_back(app);
  }
  j["unseen"] = ordered_json::array();
  for (const HistoryPeriod& p : r.Unseen)
    j["unseen"].push_back({{"begin", LocalIso(p.BeginMs)}, {"end", LocalIso(p.EndMs)}});
  j["overdrafts"] = ordered_json::array();
  for (const HistoryOverdraft& o : r.Overdrafts) {
    j["overdrafts"].push_back(
        {{"application", o.Application},
         {"cap", o.Cap},
         {"begin", LocalIso(o.BeginMs)},
         {"end", o.EndMs == 0 ? ordered_json(nullptr) : ordered_json(LocalIso(o.EndMs))},
         {"peak", o.Peak}});
  }
  // Names go in raw; escaping is applied to the dumped text as a whole.
  return Dumped(j);
}

std::string FormatWhoTable(const std::vector<HistoryInstance>& running, int64_t nowMs) {
  if (running.empty()) return "No instance runs at this machine.\n";
  // Names and command lines come from users and the LAN: shown escaped, never raw. Another user's
  // instance comes without its handle, process and command line (0 and empty) unless the caller
  // may read them: shown as "-".
  struct Row {
    std::string application, user, command;
  };
  std::vector<Row> rows;
  size_t app = std::string("APPLICATION").size(), user = std::string("USER").size();
  // Rows are escaped first so that the column widths are known before any line is written.
  for (const HistoryInstance& i : running) {
    rows.push_back(
        {TerminalSafe(i.Application), i.User.empty() ? "?" : TerminalSafe(i.User), TerminalSafe(i.Command)});
    app = std::max(app, TerminalColumns(rows.back().application));
    user = std::max(user, TerminalColumns(rows.back().user));
  }
  // Handle and pid of 0 print as "-"; Uid is printed directly, so uid 0 shows as "0".
  auto number = [](auto value) { return value == 0 ? std::string("-") : std::to_string(value); };
  std::ostringstream out;
  out << Pad("APPLICATION", app) << "  " << Pad("HANDLE", 6, true) << "  " << Pad("USER", user) << "  "
      << Pad("UID", 6, true) << "  " << Pad("PID", 7, true) << "  " << Pad("SINCE", 16) << "  "
      << Pad("FOR", 8, true) << "  COMMAND\n";
  for (size_t k = 0; k < running.size(); ++k) {
    const HistoryInstance& i = running[k];
    const Row& row = rows[k];
    // FOR is clamped at 0 when the start lies after nowMs. The line is then stripped of trailing
    // spaces, so an empty command leaves no padding behind.
    std::string line = Pad(row.application, app) + "  " + Pad(number(i.Handle), 6, true) + "  " +
                       Pad(row.user, user) + "  " + Pad(std::to_string(i.Uid), 6, true) + "  " +
                       Pad(number(i.Pid), 7, true) + "  " + Pad(LocalMinutes(i.StartMs), 16) + "  " +
                       Pad(Duration(std::max<int64_t>(0, nowMs - i.StartMs)), 8, true) + "  " + row.command;
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out << line << '\n';
  }
  return out.str();
}

std::string FormatWhoJson(const std::vector<HistoryInstance>& running, int64_t nowMs) {
  ordered_json list = ordered_json::array();
  for (const HistoryInstance& i : running) {
    // Raw values: a hidden handle or pid stays 0, and an empty user stays empty rather than "?".
    list.push_back({{"application", i.Application},
                    {"handle", i.Handle},
                    {"user", i.User},
                    {"uid", i.Uid},
                    {"pid", i.Pid},
                    {"command", i.Command},
                    {"since", LocalIso(i.StartMs)},
                    {"seconds", std::max<int64_t>(0, nowMs - i.StartMs) / 1000.0}});
  }
  return Dumped(list);
}

}  // namespace vendrake::ctl
