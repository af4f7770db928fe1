// One line that tells the user what went wrong with a call to the service.
#pragma once

#include <string>

#include "vendrake/error.h"

namespace vendrake::ctl {

// A service error gives its number in hex, its source and its description; a bus failure its
// message and D-Bus error name. Line breaks inside a description become blanks, and the line is
// terminal-safe (see TerminalSafe).
// An error about reaching the service names the bus it was looked for on and hints at the other.
std::string DescribeError(const Error& error);

// The bus the command talks through ("the system bus") and what else to try ("--session for the
// session bus"), for DescribeError.
void SetBusForErrors(std::string name, std::string hint);

// The text on one line: CR LF, CR and LF become blanks, trailing blanks go.
std::string OneLineText(const std::string& text);

// The service's own words in the description of an application error it raised, on one line:
// what follows "Error number: ... - " up to the trail of procedures ("ErrTrack: ..."); the whole
// description when it has another shape. Terminal-safe.
std::string ServiceWords(const std::string& description);

}  // namespace vendrake::ctl
