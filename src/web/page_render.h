// The census page as HTML, written by the server so that it works without JavaScript: the live part
// (network state, caps, census table, this machine's instances) that the page's script swaps in as
// it comes in an event, and the whole page around it. Every text from the census, a peer or a
// client is escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "web/page_data.h"

namespace vendrake::web {

// Text as HTML character data or an attribute value in double quotes. Line ends are written as
// character references, so that a fragment's lines are only the renderer's own.
std::string EscapeHtml(std::string_view text);

// A time in milliseconds since the epoch, in UTC, written by strftime's format.
std::string UtcTime(int64_t ms, const char* format);

// The live part, and how it is made: the network's state (its first section), the rows that an
// update may change one by one (a machine's counts, a site's heading, the network's totals, an
// application's use of its cap), and the frame around them (everything else, without the rows). Each row is
// one element <tr> in a container (the caps' <tbody>, a site's <tbody>, the census's <tfoot>, numbered in the
// order they come), named by the text of its first cell, as the page's script finds it.
struct LiveRow {
  int container = 0;
  std::string key;
  std::string html;
};
struct LiveParts {
  std::string html;   // the whole live part
  std::string state;  // its first section
  std::string frame;  // the rest without its rows
  std::vector<LiveRow> rows;
  int containers = 0;

  // Frame text that opens a container of rows.
  void Container(std::string_view text);
  // A row of the container opened last.
  void Row(std::string_view key, std::string row);
  LiveParts& operator+=(std::string_view text);
};
LiveParts RenderLiveParts(const PageData& data);

// The live part: the contents of <main id="live">.
std::string RenderLive(const PageData& data);

// The whole page with the live part in it.
std::string RenderPage(const PageData& data);

// The live part as one Server-Sent Event ("event: census", one "data:" line per line).
std::string CensusEvent(const std::string& live);

}  // namespace vendrake::web
