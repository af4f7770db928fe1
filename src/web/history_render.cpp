/*
 * Renders the history page and its CSV download from a HistoryView that is built elsewhere.
 * PeriodOf reads the period from a query string, and the same kPeriods table drives both that
 * parser and the page's period links, so the two always agree on the names. RenderHistoryPage
 * writes the period links and then stops with the fault if there is one; otherwise it writes a CSV
 * link, a chart canvas and a table with one row per step and one column per application.
 * RenderHistoryCsv writes the same figures with one line per step and application. Both walk steps
 * k up to boundaries.size() - 2 and read a figure as 0 where an application's vector is shorter.
 */
#include "web/history_render.h"

#include "web/page_render.h"

namespace vendrake::web {

namespace {

// A field of the CSV: quoted where it holds a separator, a quote or a line end; a text that a
// spreadsheet would take for a formula starts with a quote mark.
std::string CsvField(const std::string& text) {
  std::string field = text;
  // A leading '=', '+', '-' or '@' gets a quote mark in front, so "=SUM(A1)" is written as
  // "'=SUM(A1)" and stays text.
  if (!field.empty() && (field[0] == '=' || field[0] == '+' || field[0] == '-' || field[0] == '@'))
    field.insert(0, "'");
  // Without a comma, quote or line end the field goes out unquoted, so "abc" stays abc.
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (char c : field) {
    // An inner quote is doubled, so a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

struct PeriodChoice {
  const char* name;
  const char* label;
};
constexpr PeriodChoice kPeriods[] = {
    {"day", "Last 24 hours"}, {"week", "Last 7 days"}, {"month", "Last 30 days"}};

}  // namespace

// Scans the '&'-separated pairs, and the first pair that equals "period=day", "period=week" or
// "period=month" exactly wins. So "period=week&period=day" gives "week", while "period=year" or
// "Period=week" gives "day". An empty query yields one empty pair, which matches nothing.
std::string PeriodOf(std::string_view query) {
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    std::string_view pair =
        query.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    for (const PeriodChoice& p : kPeriods)
      if (pair == std::string("period=") + p.name) return p.name;
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return "day";
}

std::string RenderHistoryPage(const HistoryView& view, const std::string& version) {
  // Only "month" counts its steps by day; "day", "week" and any other value count by hour.
  const bool hourly = view.period != "month";
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>Vendrake history</title><link rel=\"icon\" href=\"data:,\"><link rel=\"stylesheet\" "
      "href=\"/vendrake.css\"><script src=\"/chart.js\" defer></script>"
      "<script src=\"/vendrake.js\" defer></script></head>\n<body>\n"
      "<header><h1>Vendrake history</h1><nav><a href=\"/\">Census</a> <a href=\"/history\">History</a> "
      "<a href=\"/metrics\">Metrics</a></nav></header>\n<main>\n";
  out += "<nav aria-label=\"Period\" class=\"periods\">";
  for (const PeriodChoice& p : kPeriods) {
    // aria-current marks the link of the period being shown.
    out += std::string("<a href=\"/history?period=") + p.name + "\"" +
           (view.period == p.name ? " aria-current=\"page\"" : "") + ">" + p.label + "</a> ";
  }
  out += "</nav>\n";
  // With a fault the page ends here, without the CSV link, the chart or the table.
  if (!view.fault.empty()) {
    out += "<p id=\"history-fault\">" + EscapeHtml(view.fault) + "</p>\n</main></body></html>\n";
    return out;
  }
  out += "<p><a id=\"csv\" href=\"/history.csv?period=" + view.period + "\" download=\"vendrake-" +
         view.period + ".csv\">Download these figures as CSV</a></p>\n";
  out += "<div id=\"chart-box\"><canvas id=\"history-chart\" role=\"img\" aria-label=\"Peak use per " +
         std::string(hourly ? "hour" : "day") +
         " with the caps; the same figures are in the table below\"></canvas></div>\n";
  out +=
      "<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-label=\"History table\"><table "
      "id=\"history\">"
      "<caption>The network's peak use per " +
      std::string(hourly ? "hour" : "day") +
      " (UTC); a step with an overdraft is marked</caption><thead><tr><th scope=\"col\">From</th>";
  for (const HistoryView::Application& app : view.applications) {
    out += "<th scope=\"col\"";
    // data-cap is written only where the application has a cap, for the page's script.
    if (app.cap) out += " data-cap=\"" + std::to_string(*app.cap) + "\"";
    out += ">" + EscapeHtml(app.name) + (app.cap ? " (cap " + std::to_string(*app.cap) + ")" : "") + "</th>";
  }
  out += "</tr></thead>\n<tbody>\n";
  // n boundaries make n - 1 steps, and an empty list makes no rows.
  for (size_t k = 0; k + 1 < view.boundaries.size(); ++k) {
    // The datetime attribute holds the full UTC time; the visible label is "MM-DD HH:00" for
    // hourly steps and the date for daily ones.
    out += "<tr><th scope=\"row\"><time datetime=\"" + UtcTime(view.boundaries[k], "%Y-%m-%dT%H:%M:%SZ") + "\">" +
           UtcTime(view.boundaries[k], hourly ? "%m-%d %H:00" : "%Y-%m-%d") + "</time></th>";
    for (const HistoryView::Application& app : view.applications) {
      // A step that has no entry for this application counts as 0.
      const int32_t overdrafts = k < app.overdrafts.size() ? app.overdrafts[k] : 0;
      out += overdrafts > 0 ? "<td class=\"over\" data-overdrafts=\"" + std::to_string(overdrafts) + "\">"
                            : "<td>";
      out += std::to_string(k < app.peaks.size() ? app.peaks[k] : 0);
      if (overdrafts > 0) out += " (overdraft)";
      out += "</td>";
    }
    out += "</tr>\n";
  }
  out += "</tbody></table></div>\n</main>\n<footer>vendrake " + EscapeHtml(version) +
         "</footer>\n</body></html>\n";
  return out;
}

std::string RenderHistoryCsv(const HistoryView& view) {
  // Lines end in CRLF, as CSV usually does.
  std::string out = "step_start,application,peak,cap,overdrafts\r\n";
  for (size_t k = 0; k + 1 < view.boundaries.size(); ++k) {
    const std::string start = UtcTime(view.boundaries[k], "%Y-%m-%dT%H:%M:%SZ");
    for (const HistoryView::Application& app : view.applications) {
      // The cap field is left empty where there is no cap.
      out += start + "," + CsvField(app.name) + "," +
             std::to_string(k < app.peaks.size() ? app.peaks[k] : 0) + "," +
             (app.cap ? std::to_string(*app.cap) : std::string()) + "," +
             std::to_string(k < app.overdrafts.size() ? app.overdrafts[k] : 0) + "\r\n";
    }
  }
  return out;
}

}  // namespace vendrake::web
