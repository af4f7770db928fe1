/*
 * Turns a census snapshot, its caps, the link across sites, settings waiting for a restart and the
 * LAN keyring state into an aligned text table or one JSON object, and lists the starts waiting
 * for a seat. In the table, every text that can come from the network passes through TerminalSafe
 * before it is printed. The JSON is dumped with bad UTF-8 replaced and then passed through
 * TerminalSafeJson. Both formats take the seven counters from WindowFigures and split
 * "site/address" keys with SplitMachine. FormatTable escapes and measures every name and address
 * before it writes the header, because AddRow pads each row to widths that must already be final.
 */
#include "ctl/status_format.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "ctl/terminal_text.h"

namespace vendrake::ctl {

namespace {

// The status window's seven figures, in its order and as its labels show them: what this machine
// sent, with the request countdown after them (TIM, 0 while the manager is stopped), then what it
// received.
constexpr const char* kCounterLabels[] = {"REQ=", "RES=", "INF=", "TIM=", "REQ=", "RES=", "INF="};
// The first four figures (three sent counters and the countdown) go on the "Sent:" line and the
// other three on "Received:". This relies on kCounterLabels and WindowFigures listing the same
// seven entries in the same order.
constexpr size_t kSentFigures = 4;

std::vector<std::string> WindowFigures(const CensusSnapshot& census) {
  const MessageCounters& c = census.Counters;
  // A stopped manager's countdown shows as 0, not as whatever value the snapshot still holds.
  const int64_t countdown = census.Running ? census.RequestCountdown : 0;
  std::vector<std::string> figures;
  // The order must match kCounterLabels; for example, figures[3] is the countdown and gets the
  // "TIM=" label.
  for (int64_t value : {c.AppReqSent, c.AppReqAnswered, c.AppInfSent, countdown, c.AppReqReceived,
                        c.AppResReceived, c.AppInfReceived}) {
    figures.push_back(std::to_string(value));
  }
  return figures;
}

std::string FigureLine(const std::vector<std::string>& figures, size_t from, size_t to) {
  std::string line;
  for (size_t i = from; i < to; ++i) {
    // Two spaces go between entries but not before the first, as in "REQ=5  RES=3".
    if (!line.empty()) line += "  ";
    line += kCounterLabels[i] + figures[i];
  }
  return line;
}

// app and machine are terminal-safe already; the columns are counted in characters. The cap
// column follows only where a cap is shown: the count's mark ("!" above the cap), then the cap.
void AddRow(std::ostringstream& out, const std::string& app, size_t app_width, const std::string& machine,
            size_t machine_width, const std::string& count, const std::string& mark = {},
            const std::string& cap = {}) {
  // Each column gets its width minus the text's columns, plus a two-space gap, so each width must
  // be at least the columns of its text. The count is right-aligned in nine columns: "42" gets
  // seven spaces, and a count longer than nine gets none.
  out << app << std::string(app_width - TerminalColumns(app) + 2, ' ') << machine
      << std::string(machine_width - TerminalColumns(machine) + 2, ' ')
      << std::string(9 - std::min<size_t>(9, count.size()), ' ') << count;
  if (!cap.empty()) {
    // The mark takes one column (a space when there is none), then the cap is right-aligned in
    // five columns after two spaces. For example, cap "10" with no mark gives " " followed by five
    // spaces, then "10".
    out << (mark.empty() ? " " : mark) << std::string(2 + 5 - std::min<size_t>(5, cap.size()), ' ') << cap;
  }
  out << '\n';
}

// The caps line: every cap, the applications the census does not hold among them.
std::string CapsLine(const CensusLimits& limits) {
  std::string line;
  for (const ApplicationLimit& limit : limits.Applications) {
    // Applications without a cap are skipped; caps of a 3 and b 5 give "Caps: a 3, b 5".
    if (!limit.Cap) continue;
    line += (line.empty() ? "Caps: " : ", ") + TerminalSafe(limit.Name) + " " + std::to_string(*limit.Cap);
  }
  // With no cap at all the result is empty, so callers can append it whatever the case.
  if (line.empty()) return line;
  return line + " (a start at the cap: " + TerminalSafe(limits.Action) + "; ! marks a count above its cap)\n";
}

// A machine of another site stands in the census as "site/address" (a site name holds no "/");
// one of this site's LAN by its address alone.
struct MachineName {
  std::string site;  // empty: this site's LAN
  std::string address;
};
MachineName SplitMachine(const std::string& key) {
  const size_t slash = key.find('/');
  // A key with no slash is all address with an empty site. Otherwise the key is split at its first
  // slash.
  if (slash == std::string::npos) return {{}, key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

// One slash in any machine key switches every row of the table to the "address @site" form.
bool HoldsOtherSites(const CensusSnapshot& census) {
  for (const ApplicationCount& app : census.Applications)
    for (const MachineCount& m : app.Machines)
      if (m.IPAddress.find('/') != std::string::npos) return true;
  return false;
}

// A length of time as people read it: "42 s", "5 min", "3 h", "2 days"; whole units, rounded down
// (up for a countdown, so that what is still ahead never reads "0 s").
std::string Duration(int64_t ms, bool countdown) {
  // Negative times are clamped to 0.
  if (ms < 0) ms = 0;
  // A countdown rounds up, so 1 ms becomes "1 s"; an elapsed 1999 ms rounds down to "1 s".
  const int64_t seconds = countdown ? (ms + 999) / 1000 : ms / 1000;
  // 119 s reads "119 s" and 120 s reads "2 min"; 7200 s reads "2 h" and 172800 s reads "2 days".
  if (seconds < 120) return std::to_string(seconds) + " s";
  if (seconds < 120 * 60) return std::to_string(seconds / 60) + " min";
  if (seconds < 48 * 3600) return std::to_string(seconds / 3600) + " h";
  return std::to_string(seconds / 86400) + " days";
}

std::string RemoteText(const SiteLinkState& sites) {
  const uint32_t machines = sites.RemoteMachines;
  if (machines == 0) return "no remote machines";
  std::string text = std::to_string(machines) + (machines == 1 ? " remote machine" : " remote machines");
  if (sites.StaleMachines == 0) return text + ", none stale";
  // 1 of 1 stale gives ", stale", 3 of 3 gives ", all stale" and 2 of 5 gives ", 2 of them stale".
  text += sites.StaleMachines == machines ? (machines == 1 ? ", stale" : ", all stale")
                                          : ", " + std::to_string(sites.StaleMachines) + " of them stale";
  // The time stale machines are kept is shown only when it is positive, rounded up as a countdown.
  if (sites.StaleForMilliseconds > 0)
    text += ", kept for " + Duration(sites.StaleForMilliseconds, true) + " more";
  return text;
}

}  // namespace

// An empty site or broker shows as "-". Every branch except "misconfigured" and a quiet other
// state ends with the remote machines text, even when that text is "no remote machines".
std::string SitesText(const SiteLinkState& sites) {
  std::string text = "site " + (sites.Site.empty() ? std::string("-") : TerminalSafe(sites.Site)) +
                     ", broker " + (sites.Broker.empty() ? std::string("-") : TerminalSafe(sites.Broker)) +
                     ", ";
  const std::string error = TerminalSafe(sites.Error);
  if (sites.State == "connected") {
    text += "connected for " + Duration(sites.StateMilliseconds, false);
  } else if (sites.State == "waiting") {
    text += "waiting to reconnect in " + Duration(sites.RetryInMilliseconds, true);
    if (!error.empty()) text += " (" + error + ")";
  } else if (sites.State == "connecting") {
    text += "connecting";
    if (!error.empty()) text += " (last attempt: " + error + ")";
  } else if (sites.State == "misconfigured") {
    // "misconfigured" returns early: it shows the error, even an empty one, and no remote
    // machines.
    return text + "not started: " + error;
  } else {
    // Stopped, or a state of a later service: its word as it comes.
    text += TerminalSafe(sites.State);
    if (!error.empty()) text += " (" + error + ")";
    // For stopped or unknown states, the remote part appears only when there are remote machines.
    if (sites.RemoteMachines == 0) return text;
  }
  return text + "; " + RemoteText(sites);
}

std::string KeyringText(const LanKeyringState& keyring) {
  // Eighteen spaces match the width of the "LAN keyring:      " label, so the later lines line up
  // under the first.
  const std::string indent(18, ' ');
  // The first key with this id and a non-empty label supplies the label; an id with no such key
  // shows alone, escaped.
  auto key = [&](const std::string& id) {
    for (const LanKeyringState::Key& k : keyring.Keys)
      if (k.Id == id && !k.Label.empty()) return TerminalSafe(id) + " (" + TerminalSafe(k.Label) + ")";
    return TerminalSafe(id);
  };
  std::string text = TerminalSafe(keyring.Mode) + ", " + TerminalSafe(keyring.File) + "; key " +
                     key(keyring.SealingKey) + " seals\n";
  std::string keys;
  for (const LanKeyringState::Key& k : keyring.Keys)
    keys += (keys.empty() ? "" : "; ") + key(k.Id) + " opened " + std::to_string(k.Opened);
  text += indent + "keys: " + keys + "\n";
  const struct {
    const char* reason;
    const char* words;
  } kWords[] = {{"unsealed", "not sealed"},    {"unknownKey", "unknown key"},
                {"unopened", "does not open"}, {"wrongSender", "wrong sender"},
                {"replayed", "repeated"},      {"stale", "outside the window"}};
  std::string dropped;
  // Reasons appear in the order of keyring.Dropped; an unknown reason shows as its own escaped
  // word.
  for (const auto& [reason, count] : keyring.Dropped) {
    std::string words = TerminalSafe(reason);
    for (const auto& w : kWords)
      if (reason == w.reason) words = w.words;
    dropped += (dropped.empty() ? "" : ", ") + words + " " + std::to_string(count);
  }
  text += indent + "dropped: " + (dropped.empty() ? std::string("none") : dropped) + "\n";
  // This line appears only when the keyring could not be read again.
  if (!keyring.Error.empty()) text += indent + "not read again: " + TerminalSafe(keyring.Error) + "\n";
  return text;
}

namespace {

// "MQTT_BROKER and SITE_NAME"
std::string NameList(const std::vector<std::string>& names) {
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // For ["A","B","C"], i=1 gives ", " and i=2 (the last) gives " and ", so the result is "A, B
    // and C".
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += TerminalSafe(names[i]);
  }
  return text;
}

void WaitingLines(std::ostream& out, const WaitingSettings& waiting) {
  if (!waiting.NetworkStart.empty())
    out << "Settings:         " << NameList(waiting.NetworkStart) << (waiting.NetworkStart.size() == 1 ? " has" : " have")
        << " changed; " << (waiting.NetworkStart.size() == 1 ? "it takes" : "they take")
        << " effect at the network manager's next start\n";
  if (!waiting.ServiceStart.empty())
    out << "Settings:         " << NameList(waiting.ServiceStart) << (waiting.ServiceStart.size() == 1 ? " has" : " have")
        << " changed; " << (waiting.ServiceStart.size() == 1 ? "it takes" : "they take")
        << " effect when the service is started again\n";
}

}  // namespace

std::string FormatTable(const CensusSnapshot& census, const CensusLimits& limits, const SiteLinkState& sites,
                        const WaitingSettings& waiting, const LanKeyringState& keyring) {
  std::ostringstream out;
  out << "Local address:    " << (census.LocalAddress.empty() ? "-" : TerminalSafe(census.LocalAddress))
      << '\n';
  out << "Network manager:  " << (census.Running ? "running" : "stopped");
  // Unlike the TIM figure, this prints the countdown as it stands, in seconds.
  if (census.Running) out << ", next request in " << census.RequestCountdown << " s";
  out << '\n';
  if (sites.Configured()) out << "Sites:            " << SitesText(sites) << '\n';
  // KeyringText ends its lines with its own line breaks, so none is added here.
  if (keyring.Configured()) out << "LAN keyring:      " << KeyringText(keyring);
  WaitingLines(out, waiting);
  const std::vector<std::string> figures = WindowFigures(census);
  out << "Sent:             " << FigureLine(figures, 0, kSentFigures) << '\n';
  out << "Received:         " << FigureLine(figures, kSentFigures, figures.size()) << '\n';
  out << '\n';
  // The caps line is built before the branches because each early return ends with it.
  const std::string caps = CapsLine(limits);
  // A machine with no instance of its own has no part in the exchange and hears nothing of it.
  if (!census.Running) {
    out << "This machine is not in the exchange: its network manager runs only while an instance runs\n"
           "here, so the census of the network is not known here. To see it, start an instance here\n"
           "(vendrakectl run APP -- COMMAND); a service run with --stay stays up between instances.\n";
    // A stopped manager with an empty census prints only the explanation and the caps.
    if (census.Applications.empty()) {
      out << caps;
      return out.str();
    }
    // A blank line separates the explanation from a table that follows it.
    out << '\n';
  } else if (census.Applications.empty()) {
    out << "No application runs on the network.\n" << caps;
    return out.str();
  }

  // Names and addresses come from any host on the network: shown escaped, never raw. With other
  // sites in the census, each machine shows its site: "10.1.0.5 @B", this site's LAN's "@here".
  const bool otherSites = HoldsOtherSites(census);
  const std::string kApp = "APPLICATION", kMachine = otherSites ? "MACHINE @SITE" : "MACHINE",
                    kTotal = "total";
  // Widths start at the header sizes; the machine column must also fit the "total" rows.
  size_t app_width = kApp.size(), machine_width = std::max(kMachine.size(), kTotal.size());
  std::vector<std::string> names;
  std::vector<std::vector<std::string>> addresses;
  // This first pass stores escaped names and addresses in vectors indexed like
  // census.Applications, so the rows below reuse them, and the final widths are known before the
  // header row.
  for (const ApplicationCount& app : census.Applications) {
    names.push_back(TerminalSafe(app.Name));
    app_width = std::max(app_width, TerminalColumns(names.back()));
    addresses.emplace_back();
    for (const MachineCount& m : app.Machines) {
      if (otherSites) {
        const MachineName name = SplitMachine(m.IPAddress);
        addresses.back().push_back(TerminalSafe(name.address) + " @" +
                                   (name.site.empty() ? std::string("here") : TerminalSafe(name.site)));
      } else {
        addresses.back().push_back(TerminalSafe(m.IPAddress));
      }
      machine_width = std::max(machine_width, TerminalColumns(addresses.back().back()));
    }
  }
  // The CAP header appears only when an application in the census has a cap; caps of absent
  // applications do not count.
  bool anyCap = false;
  for (const ApplicationCount& app : census.Applications) {
    const ApplicationLimit* limit = limits.Find(app.Name);
    anyCap = anyCap || (limit != nullptr && limit->Cap);
  }
  AddRow(out, kApp, app_width, kMachine, machine_width, "INSTANCES", "", anyCap ? "CAP" : "");
  for (size_t a = 0; a < census.Applications.size(); ++a) {
    const ApplicationCount& app = census.Applications[a];
    for (size_t m = 0; m < app.Machines.size(); ++m) {
      // Machine rows never fill the cap column, even when the header shows one.
      AddRow(out, names[a], app_width, addresses[a][m], machine_width,
             std::to_string(app.Machines[m].AppCount));
    }
    const ApplicationLimit* limit = limits.Find(app.Name);
    // Only a total strictly above the cap gets "!". A total of 6 with a cap of 5 prints "6!"
    // followed by the cap; a total of 5 gets a space instead.
    if (limit != nullptr && limit->Cap) {
      AddRow(out, names[a], app_width, kTotal, machine_width, std::to_string(app.NetCount),
             app.NetCount > *limit->Cap ? "!" : "", std::to_string(*limit->Cap));
    } else {
      AddRow(out, names[a], app_width, kTotal, machine_width, std::to_string(app.NetCount));
    }
  }
  out << caps;
  return out.str();
}

std::string FormatJson(const CensusSnapshot& census, bool pretty, const CensusLimits& limits,
                       const SiteLinkState& sites, const WaitingSettings& waiting,
                       const LanKeyringState& keyring) {
  // ordered_json keeps insertion order, so the keys appear in the order they are set here.
  nlohmann::ordered_json doc;
  doc["localAddress"] = census.LocalAddress;
  doc["running"] = census.Running;
  doc["requestCountdown"] = census.RequestCountdown;
  // Counters are an array of seven decimal strings in window order, including the countdown zeroed
  // while stopped.
  doc["counters"] = WindowFigures(census);
  doc["applications"] = nlohmann::ordered_json::array();
  for (const ApplicationCount& app : census.Applications) {
    nlohmann::ordered_json entry;
    entry["name"] = app.Name;
    entry["netCount"] = app.NetCount;
    entry["machines"] = nlohmann::ordered_json::array();
    for (const MachineCount& m : app.Machines) {
      const MachineName name = SplitMachine(m.IPAddress);
      // A machine of another site carries its site; those of this site's LAN are as they were.
      if (name.site.empty())
        entry["machines"].push_back({{"ipAddress", m.IPAddress}, {"appCount", m.AppCount}});
      else
        entry["machines"].push_back(
            {{"ipAddress", name.address}, {"site", name.site}, {"appCount", m.AppCount}});
    }
    const ApplicationLimit* limit = limits.Find(app.Name);
    // "limit" is null when the application has no limit entry or its entry has no cap.
    entry["limit"] = limit != nullptr && limit->Cap ? nlohmann::ordered_json(*limit->Cap) : nullptr;
    // "overdraft" is false when no limit entry is found.
    entry["overdraft"] = limit != nullptr && limit->Overdraft;
    doc["applications"].push_back(std::move(entry));
  }
  doc["limitAction"] = limits.Action.empty() ? nullptr : nlohmann::ordered_json(limits.Action);
  doc["limits"] = nlohmann::ordered_json::array();
  for (const ApplicationLimit& limit : limits.Applications) {
    nlohmann::ordered_json entry;
    entry["name"] = limit.Name;
    entry["limit"] = limit.Cap ? nlohmann::ordered_json(*limit.Cap) : nullptr;
    entry["overdraft"] = limit.Overdraft;
    entry["refusedStarts"] = limit.RefusedStarts;
    entry["overdrafts"] = limit.Overdrafts;
    entry["overdraftSeconds"] = limit.OverdraftSeconds;
    doc["limits"].push_back(std::move(entry));
  }
  // This mirrors "running": the machine takes part only while its network manager runs.
  doc["inExchange"] = census.Running;
  doc["waitingSettings"] = nlohmann::ordered_json::array();
  for (const std::string& name : waiting.NetworkStart)
    doc["waitingSettings"].push_back({{"name", name}, {"takesEffectAt", "network"}});
  for (const std::string& name : waiting.ServiceStart)
    doc["waitingSettings"].push_back({{"name", name}, {"takesEffectAt", "service"}});
  if (sites.Configured()) {
    // Milliseconds become fractional seconds; 1500 becomes 1.5.
    auto seconds = [](int64_t ms) { return static_cast<double>(ms) / 1000.0; };
    nlohmann::ordered_json link;
    link["site"] = sites.Site;
    link["broker"] = sites.Broker;
    link["state"] = sites.State;
    link["stateSeconds"] = seconds(sites.StateMilliseconds);
    link["retryInSeconds"] =
        sites.State == "waiting" ? nlohmann::ordered_json(seconds(sites.RetryInMilliseconds)) : nullptr;
    link["error"] = sites.Error.empty() ? nullptr : nlohmann::ordered_json(sites.Error);
    link["remoteMachines"] = sites.RemoteMachines;
    link["staleMachines"] = sites.StaleMachines;
    link["staleForSeconds"] =
        sites.StaleMachines > 0 ? nlohmann::ordered_json(seconds(sites.StaleForMilliseconds)) : nullptr;
    doc["sites"] = std::move(link);
  }
  if (keyring.Configured()) {
    nlohmann::ordered_json ring;
    ring["mode"] = keyring.Mode;
    ring["file"] = keyring.File;
    ring["sealingKey"] = keyring.SealingKey;
    ring["keys"] = nlohmann::ordered_json::array();
    for (const LanKeyringState::Key& k : keyring.Keys)
      ring["keys"].push_back({{"id", k.Id}, {"label", k.Label}, {"opened", k.Opened}});
    ring["dropped"] = nlohmann::ordered_json::object();
    // Drop reasons keep their own words here, not the table's phrasing.
    for (const auto& [reason, count] : keyring.Dropped) ring["dropped"][reason] = count;
    ring["error"] = keyring.Error.empty() ? nullptr : nlohmann::ordered_json(keyring.Error);
    doc["keyring"] = std::move(ring);
  }
  // Names arrive from the bus as UTF-8; should one not be, its bytes are replaced, not fatal.
  return TerminalSafeJson(
             doc.dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) +
         "\n";
}

std::string FormatLine(const std::vector<WaitingStart>& line) {
  // With nothing waiting, the result is empty and no heading is printed.
  if (line.empty()) return {};
  std::ostringstream out;
  out << "Waiting at this machine:\n";
  for (const WaitingStart& w : line) {
    // Whole seconds, rounded down, print as minutes:seconds with unbounded minutes: 125000 ms
    // gives "2:05" and 3600000 ms gives "60:00".
    const uint64_t seconds = w.WaitedMs / 1000;
    char waited[32];
    std::snprintf(waited, sizeof waited, "%llu:%02llu", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
    out << "  " << TerminalSafe(w.Application) << "  place " << w.Place << "  user "
        << (w.Uid ? std::to_string(*w.Uid) : std::string("?")) << "  waited " << waited << '\n';
  }
  return out.str();
}

}  // namespace vendrake::ctl
