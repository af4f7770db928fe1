// The text of `vendrakectl --help`.
#pragma once

namespace vendrake::ctl {

inline constexpr const char* kHelp = R"(Usage: vendrakectl [OPTIONS] COMMAND ...

Talks to the Vendrake census service over D-Bus.

Commands:
  run APP [--] COMMAND [ARGS...]
                   File one running instance of application APP with the service for as long as
                   COMMAND runs: creates a Connection, Initialize(APP), StartNetworkValidation,
                   runs COMMAND, then Terminate and Release. SIGINT, SIGTERM and SIGHUP are passed
                   on to COMMAND. Exits with COMMAND's status (128+N when signal N ended it), 127
                   when COMMAND cannot be executed. If vendrakectl itself is killed, the service
                   releases the instance when vendrakectl leaves the bus.
  status [--json]  Show the census: every application with its count on each machine and its
                   network-wide total, the network manager's state and its message counters.
  watch [--json]   Show the census again whenever it changes (Ctrl-C ends).
  version          Show the service's version.
  identify         Show an identification number from the service.
  help             Show this text.

Options:
  --session        Use the session bus (the default).
  --system         Use the system bus.
  --address ADDRESS
                   Use the bus at this D-Bus address, e.g. unix:path=/run/vendrake/bus.
  --json           With status and watch: print JSON instead of a table.
  -h, --help       Show this text.
  --version        Show vendrakectl's version.

Exit status: 0 on success, 1 when the bus or the service reports an error (printed with the
error number in hex, its source and description), 2 for a command line that cannot be
understood; `run` exits with the status of COMMAND.
)";

}  // namespace vendrake::ctl
