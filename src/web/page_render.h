// The census page as HTML, written by the server so that it works without JavaScript: the live part
// (network state, caps, census table, this machine's instances) that the page's script swaps in as
// it comes in an event, and the whole page around it. Every text from the census, a peer or a
// client is escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "web/page_data.h"

namespace vendrake::web {

// Text as HTML character data or an attribute value in double quotes. Line ends are written as
// character references, so that a fragment's lines are only the renderer's own.
std::string EscapeHtml(std::string_view text);

// A time in milliseconds since the epoch, in UTC, written by strftime's format.
std::string UtcTime(int64_t ms, const char* format);

// The live part: the contents of <main id="live">.
std::string RenderLive(const PageData& data);

// The whole page with the live part in it.
std::string RenderPage(const PageData& data);

// The live part as one Server-Sent Event ("event: census", one "data:" line per line).
std::string CensusEvent(const std::string& live);

}  // namespace vendrake::web
