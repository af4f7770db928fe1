// How `vendrakectl status` and `watch` show the census: a table for people, JSON for programs.
#pragma once

#include <string>

#include "vendrake/census.h"
#include "vendrake/limits.h"

namespace vendrake::ctl {

// The state of the network manager, the message counters and one line per application and machine,
// followed by the application's network-wide total. With caps, the total of a capped application
// shows its cap beside it and a "!" when it is above the cap, and a last line lists the caps.
std::string FormatTable(const CensusSnapshot& census, const CensusLimits& limits = {});

// The same as one JSON object; pretty spreads it over indented lines, otherwise it is one line.
// Each application has its "limit" (null without a cap) and "overdraft"; "limitAction" and
// "limits" give every cap and what the service has seen of it.
std::string FormatJson(const CensusSnapshot& census, bool pretty, const CensusLimits& limits = {});

}  // namespace vendrake::ctl
