#include "ctl/status_format.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

namespace vendrake::ctl {

namespace {

// Captions of the seven counters: what this machine sent, then what it received.
constexpr const char* kCounterLabels[] = {"REQ=", "RES=", "INF=", "TIM=", "REQ=", "RES=", "INF="};
constexpr size_t kSentCounters = 4;

std::string CounterLine(const std::vector<std::string>& counters, size_t from, size_t to) {
  std::string line;
  for (size_t i = from; i < to && i < counters.size(); ++i) {
    if (!line.empty()) line += "  ";
    line += kCounterLabels[i] + counters[i];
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
  if (census.Counters.size() == std::size(kCounterLabels)) {
    out << "Sent:             " << CounterLine(census.Counters, 0, kSentCounters) << '\n';
    out << "Received:         " << CounterLine(census.Counters, kSentCounters, census.Counters.size())
        << '\n';
  }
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
  doc["counters"] = census.Counters;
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
