// vendrakectl: a command-line client of the Vendrake census service.
#include <iostream>

#include "ctl/commands.h"
#include "ctl/error_text.h"
#include "ctl/help.h"
#include "ctl/terminal_text.h"
#include "vendrake/error.h"

#ifndef VENDRAKECTL_VERSION
// Used when the build defines no version. It is joined to the literals at compile time, so it must
// stay a string literal.
#define VENDRAKECTL_VERSION "unknown"
#endif

int main(int argc, char** argv) {
  using namespace vendrake::ctl;
  Options options;
  try {
    // argv[0] is skipped.
    options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const UsageError& e) {
    // A line the parser rejects ends here with status 2, before any bus is opened.
    std::cerr << "vendrakectl: " << TerminalSafe(e.what()) << " (see 'vendrakectl --help')\n";
    return kExitUsage;
  }
  try {
    // Each command's own return value becomes the exit status.
    switch (options.command) {
      case Command::kHelp:
        std::cout << kHelp;
        return 0;
      case Command::kOwnVersion:
        std::cout << "vendrakectl " VENDRAKECTL_VERSION "\n";
        return 0;
      case Command::kRun:
        return RunInstance(options);
      case Command::kStatus:
        return ShowStatus(options);
      case Command::kWatch:
        return WatchCensus(options);
      case Command::kServiceVersion:
        return ShowServiceVersion(options);
      case Command::kIdentify:
        return ShowIdentification(options);
      case Command::kReport:
        return ShowReport(options);
      case Command::kWho:
        return ShowWho(options);
      case Command::kMetrics:
        return ShowMetrics(options);
    }
  } catch (const vendrake::Error& e) {
    // A bus or service failure is printed as one terminal-safe line.
    std::cerr << "vendrakectl: " << DescribeError(e) << '\n';
  }
  // Reached after a caught Error, or for a command the switch does not list: status 1.
  return kExitFailure;
}
