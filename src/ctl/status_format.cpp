#include "ctl/status_format.h"

#include <algorithm>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace vendrake::ctl {

namespace {

// The status window's seven figures, in its order and as its labels show them: what this machine
// sent, with the request countdown after them (TIM, 0 while the manager is stopped), then what it
// received.
constexpr const char* kCounterLabels[] = {"REQ=", "RES=", "INF=", "TIM=", "REQ=", "RES=", "INF="};
constexpr size_t kSentFigures = 4;

std::vector<std::string> WindowFigures(const CensusSnapshot& census) {
  const MessageCounters& c = census.Counters;
  const int64_t countdown = census.Running ? census.RequestCountdown : 0;
  std::vector<std::string> figures;
  for (int64_t value : {c.AppReqSent, c.AppReqAnswered, c.AppInfSent, countdown, c.AppReqReceived,
                        c.AppResReceived, c.AppInfReceived}) {
    figures.push_back(std::to_string(value));
  }
  return figures;
}

std::string FigureLine(const std::vector<std::string>& figures, size_t from, size_t to) {
  std::string line;
  for (size_t i = from; i < to; ++i) {
    if (!line.empty()) line += "  ";
    line += kCounterLabels[i] + figures[i];
  }
  return line;
}

void AddRow(std::ostringstream& out, const std::string& app, size_t app_width, const std::string& machine,
            size_t machine_width, const std::string& count) {
  out << app << std::string(app_width - app.size() + 2, ' ') << machine
      << std::string(machine_width - machine.size() + 2, ' ')
      << std::string(9 - std::min<size_t>(9, count.size()), ' ') << count << '\n';
}

}  // namespace

std::string FormatTable(const CensusSnapshot& census) {
  std::ostringstream out;
  out << "Local address:    " << (census.LocalAddress.empty() ? "-" : census.LocalAddress) << '\n';
  out << "Network manager:  " << (census.Running ? "running" : "stopped");
  if (census.Running) out << ", next request in " << census.RequestCountdown << " s";
  out << '\n';
  const std::vector<std::string> figures = WindowFigures(census);
  out << "Sent:             " << FigureLine(figures, 0, kSentFigures) << '\n';
  out << "Received:         " << FigureLine(figures, kSentFigures, figures.size()) << '\n';
  out << '\n';
  if (census.Applications.empty()) {
    out << "No application runs on the network.\n";
    return out.str();
  }

  const std::string kApp = "APPLICATION", kMachine = "MACHINE", kTotal = "total";
  size_t app_width = kApp.size(), machine_width = std::max(kMachine.size(), kTotal.size());
  for (const ApplicationCount& app : census.Applications) {
    app_width = std::max(app_width, app.Name.size());
    for (const MachineCount& m : app.Machines) machine_width = std::max(machine_width, m.IPAddress.size());
  }
  AddRow(out, kApp, app_width, kMachine, machine_width, "INSTANCES");
  for (const ApplicationCount& app : census.Applications) {
    for (const MachineCount& m : app.Machines) {
      AddRow(out, app.Name, app_width, m.IPAddress, machine_width, std::to_string(m.AppCount));
    }
    AddRow(out, app.Name, app_width, kTotal, machine_width, std::to_string(app.NetCount));
  }
  return out.str();
}

std::string FormatJson(const CensusSnapshot& census, bool pretty) {
  nlohmann::ordered_json doc;
  doc["localAddress"] = census.LocalAddress;
  doc["running"] = census.Running;
  doc["requestCountdown"] = census.RequestCountdown;
  doc["counters"] = WindowFigures(census);
  doc["applications"] = nlohmann::ordered_json::array();
  for (const ApplicationCount& app : census.Applications) {
    nlohmann::ordered_json entry;
    entry["name"] = app.Name;
    entry["netCount"] = app.NetCount;
    entry["machines"] = nlohmann::ordered_json::array();
    for (const MachineCount& m : app.Machines) {
      entry["machines"].push_back({{"ipAddress", m.IPAddress}, {"appCount", m.AppCount}});
    }
    doc["applications"].push_back(std::move(entry));
  }
  // Names arrive from the bus as UTF-8; should one not be, its bytes are replaced, not fatal.
  return doc.dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace vendrake::ctl
