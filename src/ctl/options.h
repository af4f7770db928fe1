// The command line of vendrakectl: which bus, which command, and the command's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vendrake::ctl {

// kFind: no bus named; the bus where the service runs or is installed (vendrake::Bus::Find).
enum class BusKind { kFind, kSession, kSystem, kAddress };

enum class Command {
  kHelp,            // --help, help
  kOwnVersion,      // --version: this program's version
  kRun,             // run APP -- COMMAND [ARGS...]
  kStatus,          // status [--json]
  kWatch,           // watch [--json]
  kServiceVersion,  // version: the service's version
  kIdentify,        // identify
  kReport,          // report [--since WHEN] [--until WHEN] [--by STEP] [--app NAME]... [--local] [...]
  kWho,             // who [--json]
  kMetrics,         // metrics: the Prometheus text
};

// The steps of a report.
enum class ReportStep { kMinute, kHour, kDay, kWeek, kMonth };

// How a report or who is printed.
enum class OutputFormat { kTable, kCsv, kJson };

struct Options {
  Command command = Command::kHelp;
  BusKind bus = BusKind::kFind;
  std::string address;            // with BusKind::kAddress
  bool json = false;              // status and watch
  std::string app;                // run: the application name, as given
  std::vector<std::string> argv;  // run: the command and its arguments
  // run --wait[=DURATION]: how long the start may wait for a seat at a cap; none: as long as the
  // service's LIMIT_WAIT_SECONDS says (also without --wait)
  std::optional<int64_t> waitSeconds;
  // report
  std::string since;              // WHEN as given; empty: the default for the step
  std::string until;              // WHEN as given; empty: now
  ReportStep step = ReportStep::kDay;
  std::vector<std::string> apps;  // --app, in the order given
  bool local = false;
  OutputFormat format = OutputFormat::kTable;  // report and who (--json sets kJson)
  std::string chart;              // --chart FILE.svg or FILE.png
};

// A command line that cannot be understood; the message is one line without the program's name.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A duration as run --wait takes it: whole seconds, or a number with s, m or h ("90", "90s",
// "5m", "1h"); throws UsageError.
int64_t ParseDuration(const std::string& text);

// Reads the arguments that follow the program's name; throws UsageError.
Options ParseOptions(const std::vector<std::string>& args);

}  // namespace vendrake::ctl
