/*
 * Writes the census page's live part into LiveParts. RenderLiveParts renders the state section
 * into out.state and appends it to html only. The caps, census and running sections then go
 * through operator+= and Container, which write to both html and frame, and through Row, which
 * writes to html and records the row. That split is what lets RowChanges compare the frame and
 * diff rows by key. RenderPage wraps the live HTML in a full document, CensusEvent turns it into
 * one SSE event, and UtcTime and EscapeHtml are shared with the other renderers.
 */
#include "web/page_render.h"

#include <arpa/inet.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>

#include "support/config.h"

namespace vendrake::web {

namespace {

// A machine's address in an order people read: IPv4 addresses by their number, then the rest.
struct MachineOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    in_addr x{}, y{};
    const bool ax = ::inet_pton(AF_INET, a.c_str(), &x) == 1, by = ::inet_pton(AF_INET, b.c_str(), &y) == 1;
    if (ax && by) return ntohl(x.s_addr) < ntohl(y.s_addr);
    // When only one side is IPv4, that side comes first; two non-IPv4 strings compare bytewise.
    if (ax != by) return ax;
    return a < b;
  }
};

// Letter case ignored, as the census compares names.
bool NameLess(const std::string& a, const std::string& b) {
  // Compares byte by byte after tolower, so "alpha" comes before "Beta", and names that differ
  // only in case are equivalent.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
  });
}

// <time> with its machine-readable form, shown in UTC.
std::string TimeElement(int64_t ms) {
  return "<time datetime=\"" + UtcTime(ms, "%Y-%m-%dT%H:%M:%SZ") + "\">" +
         UtcTime(ms, "%Y-%m-%d %H:%M:%S UTC") + "</time>";
}

void RenderState(const PageData& data, std::string& out) {
  const metrics::MetricsSnapshot& f = data.figures;
  // Distinct machine strings across all applications, including any "site/" prefix.
  std::set<std::string> machines;
  for (const metrics::ApplicationInstances& app : f.census)
    for (const metrics::MachineInstances& m : app.machines) machines.insert(m.machine);
  out += "<section aria-labelledby=\"state-title\"><h2 id=\"state-title\">Network</h2>\n<dl class=\"state\">";
  out += "<dt>Network manager</dt><dd id=\"network-manager\">";
  out += f.networkManagerRunning ? "running" : "not running (no instance runs at this machine)";
  out += "</dd><dt>Machines</dt><dd id=\"machines\">" + std::to_string(machines.size()) + "</dd>";
  out += "<dt>Applications</dt><dd id=\"applications\">" + std::to_string(f.census.size()) + "</dd>";
  out += "<dt>Site link</dt><dd id=\"site-link\">" + EscapeHtml(data.linkState);
  if (!f.site.empty()) out += " (site " + EscapeHtml(f.site) + ")";
  if (!data.linkError.empty()) out += ": " + EscapeHtml(data.linkError);
  out += "</dd></dl></section>\n";
}

void RenderCaps(const PageData& data, LiveParts& out) {
  const metrics::MetricsSnapshot& f = data.figures;
  std::vector<const LimitFigures*> capped;
  bool line = false;  // a start waits, or has waited, in this machine's line at a cap
  for (const LimitFigures& l : f.limits) {
    // A limit is listed if it has a cap, refused starts, overdrafts or a waiting line.
    if (l.cap || l.refusedStarts > 0 || l.overdrafts > 0 || l.line) capped.push_back(&l);
    line = line || l.line;
  }
  if (capped.empty()) return;
  std::sort(capped.begin(), capped.end(), [](const LimitFigures* a, const LimitFigures* b) {
    return NameLess(a->application, b->application);
  });
  out += "<section aria-labelledby=\"caps-title\"><h2 id=\"caps-title\">Caps</h2>\n<table id=\"caps\">";
  std::string head =
      "<thead><tr><th scope=\"col\">Application</th><th scope=\"col\">In use</th><th scope=\"col\">Cap</th>"
      "<th scope=\"col\">Use of the cap</th><th scope=\"col\">Overdraft</th><th scope=\"col\">Refused "
      "starts</th>";
  // If any limit has a line, every row gets the two extra columns, so the table stays rectangular.
  if (line) head += "<th scope=\"col\">Waiting here</th><th scope=\"col\">Demand</th>";
  out.Container(head + "</tr></thead>\n<tbody>\n");
  for (const LimitFigures* l : capped) {
    std::string row;
    int32_t inUse = 0;
    // In-use comes from the census entry whose name matches regardless of case; with no match it
    // is 0.
    for (const metrics::ApplicationInstances& app : f.census)
      if (!NameLess(app.application, l->application) && !NameLess(l->application, app.application))
        inUse = app.networkInstances;
    const bool over = l->cap && inUse > *l->cap;
    row += std::string("<tr") + (over || l->overdraft ? " class=\"over\"" : "") + "><th scope=\"row\">" +
           EscapeHtml(l->application) + "</th><td>" + std::to_string(inUse) + "</td><td>" +
           (l->cap ? std::to_string(*l->cap) : std::string("none")) + "</td><td>";
    if (l->cap) {
      const std::string text = std::to_string(inUse) + " of " + std::to_string(*l->cap);
      // max is the larger of cap and in-use, so the value never exceeds max. For example, cap 5
      // with 7 in use gives max 7 and high 5.
      row += "<meter min=\"0\" max=\"" + std::to_string(std::max(*l->cap, inUse)) + "\" high=\"" +
             std::to_string(*l->cap) + "\" value=\"" + std::to_string(inUse) + "\">" + text + "</meter> " +
             text;
    }
    row += "</td><td>" + std::string(l->overdraft ? "open" : "none") + "</td><td>" +
           std::to_string(l->refusedStarts) + "</td>";
    // Those in line want a seat too: in use and waiting is what the cap would have to hold.
    if (line)
      row += "<td>" + std::to_string(l->waiting) + "</td><td>" + std::to_string(int64_t{inUse} + l->waiting) +
             "</td>";
    row += "</tr>\n";
    out.Row(l->application, std::move(row));
  }
  out += "</tbody></table></section>\n";
}

void RenderCensus(const PageData& data, LiveParts& out) {
  const metrics::MetricsSnapshot& f = data.figures;
  std::vector<const metrics::ApplicationInstances*> apps;
  for (const metrics::ApplicationInstances& app : f.census) apps.push_back(&app);
  std::sort(apps.begin(), apps.end(),
            [](auto* a, auto* b) { return NameLess(a->application, b->application); });
  // site -> machine -> counts by application column. This LAN's machines are under this
  // machine's site (none without sites), and come first.
  std::map<std::string, std::map<std::string, std::vector<int32_t>, MachineOrder>> sites;
  for (size_t column = 0; column < apps.size(); ++column) {
    for (const metrics::MachineInstances& m : apps[column]->machines) {
      std::string site = f.site, address = m.machine;
      if (size_t slash = m.machine.find('/'); slash != std::string::npos) {
        site = m.machine.substr(0, slash);
        address = m.machine.substr(slash + 1);
      }
      std::vector<int32_t>& counts = sites[site][address];
      // The resize gives every machine one count per application column, starting at 0; it does
      // nothing after the first time.
      counts.resize(apps.size());
      // += adds the counts where one application lists the same address twice.
      counts[column] += m.instances;
    }
  }
  out += "<section aria-labelledby=\"census-title\"><h2 id=\"census-title\">Census</h2>\n";
  if (apps.empty()) {
    out +=
        "<p id=\"census-empty\">No application runs on the network"
        " (or this machine runs none and so takes no part in the census).</p></section>\n";
    return;
  }
  out +=
      "<div class=\"scroll\" tabindex=\"0\" role=\"region\" aria-labelledby=\"census-title\">"
      "<table id=\"census\"><thead><tr><th scope=\"col\">Machine</th>";
  for (auto* app : apps) out += "<th scope=\"col\">" + EscapeHtml(app->application) + "</th>";
  out += "</tr></thead>\n";
  std::vector<std::string> order;
  // This machine's site comes first, then the other sites in key order.
  if (sites.count(f.site) != 0) order.push_back(f.site);
  for (const auto& [site, machines] : sites)
    if (site != f.site) order.push_back(site);
  // Headings appear only if this machine has a site or there is more than one site. With no site
  // and only local machines, there is a single unheaded tbody.
  const bool bySite = !f.site.empty() || order.size() > 1;
  for (const std::string& site : order) {
    out.Container("<tbody>");
    if (bySite) {
      const std::string head = "Site " + site + (site == f.site ? " (this site)" : "");
      out.Row(head, "<tr class=\"site\"><th scope=\"rowgroup\" colspan=\"" + std::to_string(apps.size() + 1) +
                        "\">" + EscapeHtml(head) + "</th></tr>\n");
    }
    for (const auto& [machine, counts] : sites[site]) {
      std::string row = "<tr><th scope=\"row\">" + EscapeHtml(machine) + "</th>";
      // A zero count leaves the cell empty.
      for (int32_t count : counts) row += count == 0 ? "<td></td>" : "<td>" + std::to_string(count) + "</td>";
      row += "</tr>\n";
      out.Row(machine, std::move(row));
    }
    out += "</tbody>\n";
  }
  // The tfoot is a container of its own, so the Network totals row diffs like any other row.
  out.Container("<tfoot>");
  std::string total = "<tr><th scope=\"row\">Network</th>";
  for (auto* app : apps) total += "<td>" + std::to_string(app->networkInstances) + "</td>";
  total += "</tr>";
  out.Row("Network", std::move(total));
  out += "</tfoot></table></div></section>\n";
}

void RenderRunning(const PageData& data, LiveParts& out) {
  // This section is frame text only and has no rows, so any change in it forces a whole state.
  if (!data.showUsers) return;
  out += "<section aria-labelledby=\"running-title\"><h2 id=\"running-title\">Running at this machine</h2>\n";
  if (data.running.empty()) {
    out += "<p>None.</p></section>\n";
    return;
  }
  out +=
      "<table id=\"running\"><thead><tr><th scope=\"col\">Application</th><th scope=\"col\">User</th>"
      "<th scope=\"col\">Since</th><th scope=\"col\">Command line</th></tr></thead>\n<tbody>\n";
  for (const RunningInstance& r : data.running) {
    out += "<tr><th scope=\"row\">" + EscapeHtml(r.application) + "</th><td>" + EscapeHtml(r.user) +
           "</td><td>" + TimeElement(r.sinceMs) + "</td><td><code>" + EscapeHtml(r.command) +
           "</code></td></tr>\n";
  }
  out += "</tbody></table></section>\n";
}

}  // namespace

std::string UtcTime(int64_t ms, const char* format) {
  // Division by 1000 truncates, so the time is shown to the second.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char text[64];
  std::strftime(text, sizeof text, format, &parts);
  return text;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '\n':
        out += "&#10;";
        break;
      case '\r':
        out += "&#13;";
        break;
      // A NUL becomes the replacement character; PageKey maps a key's NUL the same way.
      case '\0':
        out += "&#65533;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void LiveParts::Container(std::string_view text) {
  html += text;
  // Container text goes into both html and frame, and later Rows belong to this container,
  // numbered containers - 1.
  frame += text;
  ++containers;
}

void LiveParts::Row(std::string_view key, std::string row) {
  // A row goes into html only and is left out of frame, so that RowChanges can compare the frames
  // without the rows.
  html += row;
  rows.push_back({containers - 1, std::string(key), std::move(row)});
}

LiveParts& LiveParts::operator+=(std::string_view text) {
  html += text;
  frame += text;
  return *this;
}

LiveParts RenderLiveParts(const PageData& data) {
  LiveParts out;
  // The state goes into html but not frame; RowChanges compares it on its own.
  RenderState(data, out.state);
  out.html += out.state;
  RenderCaps(data, out);
  RenderCensus(data, out);
  RenderRunning(data, out);
  return out;
}

std::string RenderLive(const PageData& data) { return RenderLiveParts(data).html; }

std::string RenderPage(const PageData& data) {
  std::string out =
      std::string(
          "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
          "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
          "<title>Vendrake census</title><link rel=\"icon\" href=\"data:,\"><link "
          "rel=\"stylesheet\" href=\"/vendrake.css\">"
          "<script src=\"/vendrake.js\" defer></script></head>\n<body>\n"
          "<header><h1>Vendrake census</h1><nav><a href=\"/\">Census</a> <a href=\"/history\">History</a> "
          "<a href=\"/metrics\">Metrics</a></nav>") +
      "<p id=\"live-state\" role=\"status\">As of " + TimeElement(data.nowMs) +
      "; reload the page to see changes.</p></header>\n<main id=\"live\">\n";
  out += RenderLive(data);
  out += "</main>\n<footer>vendrake " + EscapeHtml(data.figures.version) + "</footer>\n</body></html>\n";
  return out;
}

std::string CensusEvent(const std::string& live) {
  std::string out = "event: census\n";
  size_t start = 0;
  // Each line of live becomes one "data:" line; a trailing '\n' adds no empty line, because the
  // loop stops at the end.
  while (start < live.size()) {
    size_t end = live.find('\n', start);
    if (end == std::string::npos) end = live.size();
    out += "data: ";
    out.append(live, start, end - start);
    out += '\n';
    start = end + 1;
  }
  // An empty live part still gets one empty data line.
  if (live.empty()) out += "data: \n";
  // A blank line ends the event.
  out += '\n';
  return out;
}

}  // namespace vendrake::web
