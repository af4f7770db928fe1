/*
 * Turns two successive LiveParts into the row-level update that the page's script applies.
 * RowChanges gives up when the frames or container counts differ, when ByKey finds a key twice in
 * a container, or when the rows that both sides share are in a different order. Otherwise it
 * writes JSON with the base number, the state section if it changed, the removals, and then the
 * new or changed rows in page order, each with its predecessor's key. CensusEvent and
 * CensusRowsEvent wrap a whole state or a change set as numbered Server-Sent Events.
 */
#include "web/page_diff.h"

#include <map>
#include <unordered_map>
#include <vector>

namespace vendrake::web {

namespace {

// A row's key as the page reads it: the text of its first cell, where the escaping has written a
// NUL as U+FFFD.
std::string PageKey(const std::string& key) {
  // A NUL becomes the UTF-8 bytes of U+FFFD, because EscapeHtml writes it as &#65533; and the page
  // reads the key from the rendered cell.
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    if (c == '\0') {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

void JsonString(const std::string& text, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Each container's rows by key, or none where a key comes twice.
std::optional<std::vector<std::unordered_map<std::string, const LiveRow*>>> ByKey(const LiveParts& parts) {
  // One map per container, holding pointers into parts.rows, so the maps are valid only while
  // parts lives.
  std::vector<std::unordered_map<std::string, const LiveRow*>> containers(
      static_cast<size_t>(parts.containers));
  for (const LiveRow& row : parts.rows) {
    // A row whose container is out of range, such as -1 from a Row before any Container, gives
    // none.
    if (row.container < 0 || row.container >= parts.containers) return std::nullopt;
    if (!containers[static_cast<size_t>(row.container)].emplace(row.key, &row).second) return std::nullopt;
  }
  return containers;
}

}  // namespace

std::optional<std::string> RowChanges(const LiveParts& before, const LiveParts& after, uint64_t base) {
  // A changed frame or container count means only the whole state will do.
  if (before.frame != after.frame || before.containers != after.containers) return std::nullopt;
  auto old = ByKey(before), now = ByKey(after);
  if (!old || !now) return std::nullopt;
  // The rows on both sides, in the same order on both.
  std::vector<std::vector<const std::string*>> keptBefore(old->size()), keptAfter(old->size());
  // These are the rows of before that are still present after, in before's order; the next loop
  // builds the same list for after.
  for (const LiveRow& row : before.rows)
    if ((*now)[static_cast<size_t>(row.container)].count(row.key) != 0)
      keptBefore[static_cast<size_t>(row.container)].push_back(&row.key);
  for (const LiveRow& row : after.rows)
    if ((*old)[static_cast<size_t>(row.container)].count(row.key) != 0)
      keptAfter[static_cast<size_t>(row.container)].push_back(&row.key);
  // The order of kept rows must match. For example, before A,B,C and after B,A give kept lists A,B
  // and B,A, so the result is none.
  for (size_t c = 0; c < keptBefore.size(); ++c) {
    if (keptBefore[c].size() != keptAfter[c].size()) return std::nullopt;
    for (size_t i = 0; i < keptBefore[c].size(); ++i)
      if (*keptBefore[c][i] != *keptAfter[c][i]) return std::nullopt;
  }

  std::string out = "{\"base\":\"" + std::to_string(base) + "\",";
  // The state is sent only when its section changed; it lives outside the frame, so it cannot make
  // the frames differ.
  if (before.state != after.state) {
    out += "\"state\":";
    JsonString(after.state, out);
    out += ',';
  }
  out += "\"rows\":[";
  bool first = true;
  // next writes the comma between entries and opens each entry's bracket.
  auto next = [&] {
    if (!first) out += ',';
    first = false;
    out += '[';
  };
  // Removals come first, as [container,key] pairs.
  for (const LiveRow& row : before.rows) {
    if ((*now)[static_cast<size_t>(row.container)].count(row.key) != 0) continue;
    next();
    out += std::to_string(row.container) + ',';
    JsonString(PageKey(row.key), out);
    out += ']';
  }
  const LiveRow* previous = nullptr;
  for (const LiveRow& row : after.rows) {
    // previous is reset at each new container, so the first row of a container gets null as its
    // predecessor.
    if (previous != nullptr && previous->container != row.container) previous = nullptr;
    const auto& olds = (*old)[static_cast<size_t>(row.container)];
    auto was = olds.find(row.key);
    // A row that is new or whose HTML changed is sent as a quadruple; unchanged rows are skipped
    // but still become previous.
    if (was == olds.end() || was->second->html != row.html) {
      next();
      out += std::to_string(row.container) + ',';
      JsonString(PageKey(row.key), out);
      out += ',';
      JsonString(row.html, out);
      out += ',';
      if (previous == nullptr) {
        out += "null";
      } else {
        JsonString(PageKey(previous->key), out);
      }
      out += ']';
    }
    previous = &row;
  }
  out += "]}";
  return out;
}

// CensusEvent(live) ends in a blank line, and the id line is inserted before its last '\n'. For
// example, "event: census\ndata: x\n\n" becomes "…data: x\nid: 7\n\n".
std::string CensusEvent(const std::string& live, uint64_t id) {
  std::string out = CensusEvent(live);
  out.insert(out.size() - 1, "id: " + std::to_string(id) + "\n");
  return out;
}

std::string CensusRowsEvent(const std::string& changes, uint64_t id) {
  // The changes are a single line because JsonString escapes line ends, so one data line carries
  // them.
  return "event: census-rows\ndata: " + changes + "\nid: " + std::to_string(id) + "\n\n";
}

}  // namespace vendrake::web
