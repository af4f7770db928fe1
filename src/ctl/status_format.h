// How `vendrakectl status` and `watch` show the census: a table for people, JSON for programs.
#pragma once

#include <string>

#include "vendrake/census.h"

namespace vendrake::ctl {

// The state of the network manager, the message counters and one line per application and machine,
// followed by the application's network-wide total.
std::string FormatTable(const CensusSnapshot& census);

// The same as one JSON object; pretty spreads it over indented lines, otherwise it is one line.
std::string FormatJson(const CensusSnapshot& census, bool pretty);

}  // namespace vendrake::ctl
