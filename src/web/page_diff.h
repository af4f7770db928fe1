// A pushed update of the census page as the rows it changes, not the whole live part again: a page
// of a thousand machines is half a megabyte, and from one update to the next a count or two differs.
// A stream starts with the whole state (numbered), and every later event names the number of the
// state it applies to; a page that holds another throws the event away and opens its stream
// again, which starts with the whole state. A stream that fell behind is sent the whole state when
// it has taken what it was sent, so it does not come to that.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "web/page_render.h"

namespace vendrake::web {

// The rows that differ from before to after, as the page's script applies them (JSON, one line):
//   {"base":"B","state":html,"rows":[[container,key],[container,key,html,after],...]}
// "state" is the network's section, where it has changed.
// A pair removes the row; a quadruple changes the row, or adds it after the row named after (null:
// first in its container). Removals come first, then the rest in the order of the page. None where
// only a whole state will do: the frames differ, or a container's keys are not unique, or rows
// kept have changed their order.
std::optional<std::string> RowChanges(const LiveParts& before, const LiveParts& after, uint64_t base);

// The whole live part as state number id ("event: census").
std::string CensusEvent(const std::string& live, uint64_t id);

// Changes from RowChanges as state number id ("event: census-rows").
std::string CensusRowsEvent(const std::string& changes, uint64_t id);

}  // namespace vendrake::web
