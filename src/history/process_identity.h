// Who runs a client: the user name of its user id and the command line of its process, as the
// system shows them. The service learns the ids from the bus's credentials of the caller.
#pragma once

#include <cstdint>
#include <string>

namespace vendrake::history {

// The longest command line kept, in bytes.
inline constexpr size_t kMaxCommandBytes = 4096;

// The user name of uid, or empty when the system has none.
std::string UserName(uint32_t uid);
// The process's arguments joined by blanks (cut at kMaxCommandBytes), or its name in brackets for
// a process without arguments; empty when the process is gone. procRoot is "/proc" but in tests.
std::string CommandLine(uint32_t pid, const std::string& procRoot = "/proc");

}  // namespace vendrake::history
