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

// The columns a terminal-safe text takes: one per character (UTF-8 sequence).
size_t TerminalColumns(std::string_view safeText);

}  // namespace vendrake::ctl
