// Text from the network on a terminal. Application names come from any host on the LAN, so a
// name can hold escape sequences that would move the cursor, retitle the window or hide lines if
// printed as they are. The table shows such bytes escaped instead.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vendrake::ctl {

// The text with every control character (C0, DEL and C1) and every byte that is not part of valid
// UTF-8 escaped: "\x1b" for a byte, "\u009b" for a C1 control, and "\\" for the backslash itself,
// so that an escape in the output always means an escaped byte. Other UTF-8 stays as it is.
std::string TerminalSafe(std::string_view text);

// Each line of text made terminal-safe, the line breaks kept: for a text of many lines, such as
// the Prometheus text, shown on a terminal.
std::string TerminalSafeLines(std::string_view text);

// A JSON text as a JSON library writes it (valid UTF-8, C0 controls already written as \u00XX),
// with the controls that JSON lets through raw, DEL and the C1 controls, written as \u escapes
// too. The document means the same; only the way those characters are spelled changes, so that
// a terminal shows them instead of obeying them.
std::string TerminalSafeJson(std::string_view json);

// The columns a terminal-safe text takes: one per character (UTF-8 sequence).
size_t TerminalColumns(std::string_view safeText);

}  // namespace vendrake::ctl
