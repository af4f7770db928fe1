// How `vendrakectl status` and `watch` show the census: a table for people, JSON for programs.
#pragma once

#include <string>
#include <vector>

#include "vendrake/census.h"
#include "vendrake/keyring.h"
#include "vendrake/limits.h"
#include "vendrake/settings.h"
#include "vendrake/sites.h"

namespace vendrake::ctl {

// The state of the network manager, the message counters and one line per application and machine,
// followed by the application's network-wide total. With caps, the total of a capped application
// shows its cap beside it and a "!" when it is above the cap, and a last line lists the caps. With
// a link to a broker set, a "Sites:" line under the network manager's tells its state.
// While the network manager is stopped the machine is not in the exchange: the table says so and how
// to see the network, never that nothing runs. Settings changed since they were read get a line
// that says which start they wait for. With a keyring, "LAN keyring:" lines tell the mode, the key
// that seals, what each key opened and what the seal dropped.
std::string FormatTable(const CensusSnapshot& census, const CensusLimits& limits = {},
                        const SiteLinkState& sites = {}, const WaitingSettings& waiting = {},
                        const LanKeyringState& keyring = {});
inline std::string FormatTable(const CensusSnapshot& census, const CensusLimits& limits,
                               const SiteLinkState& sites, const LanKeyringState& keyring) {
  return FormatTable(census, limits, sites, WaitingSettings{}, keyring);
}

// The starts waiting for a seat at this machine (LIMIT_ACTION queue), a line each under
// "Waiting at this machine:": application, place, user, time waited; empty when none waits.
std::string FormatLine(const std::vector<WaitingStart>& line);

// The same as one JSON object; pretty spreads it over indented lines, otherwise it is one line.
// Each application has its "limit" (null without a cap) and "overdraft"; "limitAction" and
// "limits" give every cap and what the service has seen of it; "sites", only with a link set, the
// link's state; "inExchange" whether this machine takes part in the census (false: its census says
// nothing of the network); "waitingSettings", the settings changed since they were read, each with
// the start it waits for ("network" or "service"); "keyring", only with a keyring, the seal's.
std::string FormatJson(const CensusSnapshot& census, bool pretty, const CensusLimits& limits = {},
                       const SiteLinkState& sites = {}, const WaitingSettings& waiting = {},
                       const LanKeyringState& keyring = {});
inline std::string FormatJson(const CensusSnapshot& census, bool pretty, const CensusLimits& limits,
                              const SiteLinkState& sites, const LanKeyringState& keyring) {
  return FormatJson(census, pretty, limits, sites, WaitingSettings{}, keyring);
}

// The "LAN keyring:" lines after the label, each ending in a line break; the lines after the first
// indented to the label's width.
std::string KeyringText(const LanKeyringState& keyring);

// The "Sites:" line's text after its label: "site A, broker b:1883, connected for 5 min; 3 remote
// machines, none stale".
std::string SitesText(const SiteLinkState& sites);

}  // namespace vendrake::ctl
