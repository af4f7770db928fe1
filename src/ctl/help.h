// The text of `vendrakectl --help`.
#pragma once

namespace vendrake::ctl {

// Printed unchanged by main for the help command, which exits 0. The exit statuses it lists match
// the constants in commands.h: 1 is kExitFailure, 2 is kExitUsage, 75 is kExitStartRefused and 127
// is kExitCannotExecute. The 128+N status comes from ShellStatus. Change them together. As a raw
// string literal, the text needs no escapes for its quotes. It ends with a newline, so main adds
// none.
inline constexpr const char* kHelp = R"(Usage: vendrakectl [OPTIONS] COMMAND ...

Talks to the Vendrake census service over D-Bus.

Commands:
  run [--wait[=DURATION]] APP [--] COMMAND [ARGS...]
                   File one running instance of application APP with the service for as long as
                   COMMAND runs: creates a Connection, Initialize(APP), StartNetworkValidation,
                   runs COMMAND, then Terminate and Release. SIGINT, SIGTERM and SIGHUP are passed
                   on to COMMAND. Exits with COMMAND's status (128+N when signal N ended it), 127
                   when COMMAND cannot be executed, 75 without running COMMAND when the service
                   refused the start because APP runs as many instances as its cap allows (try
                   again later). If vendrakectl itself is killed, the service releases the
                   instance when vendrakectl leaves the bus. Where the service queues starts at
                   the cap (LIMIT_ACTION queue), the start waits for a seat, showing its place in
                   this machine's line and how long it has waited, up to DURATION (90, 90s, 5m,
                   1h; 0: no wait) or, without one, as long as the service's LIMIT_WAIT_SECONDS
                   says; 75 when no seat came in time.
  status [--json]  Show the census: every application with its count on each machine and its
                   network-wide total (and its cap, marked with ! when above it), the network
                   manager's state and its message counters.
  watch [--json]   Show the census again whenever it changes (Ctrl-C ends).
  report [--since WHEN] [--until WHEN] [--by minute|hour|day|week|month] [--app NAME]... [--local]
         [--csv | --json | --chart FILE.svg|FILE.png]
                   Show use over a period from the service's history: per application and step
                   (whole minutes, hours, days, weeks from Monday, or months, in local time) the peak
                   number of instances, the time-weighted average, the time in use and how much
                   of the step the service saw; then the periods it did not see and the
                   overdrafts. The network count, or with --local this machine's instances.
                   WHEN: now, today, yesterday, -30m, -12h, -7d, -4w, or ISO 8601 such as
                   2025-01-06, 2025-01-06T14:30 or 2025-01-06T14:30Z. Defaults: --until now,
                   --by day, --since an hour, 24 hours, 7 days, 4 weeks or 365 days before
                   --until (by the step), but not before the history's first record.
                   --chart draws the peaks per step as a chart (SVG or PNG) instead.
  who [--json]     Show the instances running at this machine: application, handle, user,
                   process, since when, and command line.
  metrics          Print the census and the service's own figures as Prometheus metrics (text
                   format), e.g. for node_exporter's textfile collector.
  version          Show the service's version.
  identify         Show an identification number from the service.
  help             Show this text.

Options:
  --session        Use the session bus. Without a bus option: the bus where the service runs,
                   else where it is installed (the system bus first), else the session bus.
  --system         Use the system bus.
  --address ADDRESS
                   Use the bus at this D-Bus address, e.g. unix:path=/run/vendrake/bus.
  --json           With status, watch, report and who: print JSON instead of a table.
  --csv            With report: print comma-separated values.
  -h, --help       Show this text.
  --version        Show vendrakectl's version.

Exit status: 0 on success, 1 when the bus or the service reports an error (printed with the
error number in hex, its source and description), 2 for a command line that cannot be
understood; `run` exits with the status of COMMAND, or 75 when the start was refused at the cap.
)";

}  // namespace vendrake::ctl
