/*
 * Turns the arguments after the program's name into Options in one pass. A Parser walks them with
 * one shared cursor: the first bare word is the command, a second bare word after run is APP, and
 * everything after APP is the command to run. Options may stand before or between the words, and
 * those that take a value read it from "=VALUE" or consume the next argument through the same
 * cursor. Once all arguments are read, Parse checks which options fit the command and picks the
 * output format.
 */
#include "ctl/options.h"

#include <climits>
#include <optional>

namespace vendrake::ctl {

namespace {

// Returns nullopt for any other word, which Parse reports as an unknown command; "version" asks
// for the service's version, while --version is handled as an option.
std::optional<Command> CommandNamed(const std::string& word) {
  if (word == "run") return Command::kRun;
  if (word == "status") return Command::kStatus;
  if (word == "watch") return Command::kWatch;
  if (word == "version") return Command::kServiceVersion;
  if (word == "identify") return Command::kIdentify;
  if (word == "report") return Command::kReport;
  if (word == "who") return Command::kWho;
  if (word == "metrics") return Command::kMetrics;
  if (word == "help") return Command::kHelp;
  return std::nullopt;
}

// Holds a reference to the arguments, so they must outlive it; ParseOptions builds it and uses it
// up within a single call.
class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  Options Parse() {
    bool have_command = false;
    bool have_app = false;
    bool json = false;
    while (i_ < args_.size()) {
      // The cursor moves past each argument before it is examined, so an option that takes a value
      // finds that value at args_[i_].
      const std::string& arg = args_[i_++];
      if (have_app) {
        // Everything after the application name is the command to run, "--" first if given.
        if (arg != "--") --i_;
        options_.argv.assign(args_.begin() + static_cast<std::ptrdiff_t>(i_), args_.end());
        break;
      }
      if (arg == "--") {
        throw UsageError(options_.command == Command::kRun ? "run: missing APP before '--'"
                                                           : "unexpected '--'");
      }
      // A lone "-" is not an option; it falls through as a word, for example as an unknown
      // command.
      if (arg.size() > 1 && arg[0] == '-') {
        // --help and --version return at once with fresh Options, so later arguments are not
        // checked; "run --help" yields help.
        if (ParseOption(arg, json)) return options_;
        continue;
      }
      if (!have_command) {
        std::optional<Command> command = CommandNamed(arg);
        if (!command) throw UsageError("unknown command '" + arg + "'");
        options_.command = *command;
        have_command = true;
      } else if (options_.command == Command::kRun) {
        options_.app = arg;
        have_app = true;
      } else {
        // Only a command other than run reaches here, which is why Name's default can stand for
        // run.
        throw UsageError(Name() + ": unexpected argument '" + arg + "'");
      }
    }
    if (!have_command) throw UsageError("missing command");
    if (options_.command == Command::kRun) {
      if (!have_app) throw UsageError("run: missing APP");
      if (options_.argv.empty()) throw UsageError("run: missing COMMAND after APP");
    }
    // --wait is only recorded while parsing and checked here, because it may come before the
    // command word.
    if (waitOption_ && options_.command != Command::kRun) throw UsageError("--wait goes with run only");
    const bool reports = options_.command == Command::kReport || options_.command == Command::kWho;
    if (json && options_.command != Command::kStatus && options_.command != Command::kWatch && !reports) {
      throw UsageError("--json goes with status, watch, report and who only");
    }
    if (json && csv_) throw UsageError("--csv and --json go one at a time");
    // reportOption_ holds the last value option or --local seen, so "status --since 1h" fails with
    // "--since goes with report only".
    if (options_.command != Command::kReport && (reportOption_ || csv_)) {
      throw UsageError(reportOption_ ? reportOption_ + std::string(" goes with report only")
                                     : std::string("--csv goes with report only"));
    }
    // This runs after the report-only rule, so --chart with another command fails there first.
    if (!options_.chart.empty() && (json || csv_)) throw UsageError("--chart draws a file; it goes without --csv and --json");
    options_.json = json;
    // The format is set only for report and who, with json taking precedence over csv; every other
    // command keeps kTable.
    if (reports) options_.format = json ? OutputFormat::kJson : csv_ ? OutputFormat::kCsv : OutputFormat::kTable;
    return options_;
  }

 private:
  // Returns true when the option ends the parsing (help, version).
  bool waitOption_ = false;

  bool ParseOption(const std::string& arg, bool& json) {
    if (arg == "-h" || arg == "--help") {
      options_ = Options{};
      options_.command = Command::kHelp;
      return true;
    }
    if (arg == "--version") {
      options_ = Options{};
      options_.command = Command::kOwnVersion;
      return true;
    }
    // Of --session, --system and --address, the one given last sets the bus.
    if (arg == "--session") {
      options_.bus = BusKind::kSession;
    } else if (arg == "--system") {
      options_.bus = BusKind::kSystem;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--csv") {
      csv_ = true;
    } else if (arg == "--local") {
      options_.local = true;
      reportOption_ = "--local";
    } else if (IsValueOption(arg, "--since")) {
      options_.since = Value(arg, "--since", "WHEN");
    } else if (IsValueOption(arg, "--until")) {
      options_.until = Value(arg, "--until", "WHEN");
    } else if (IsValueOption(arg, "--app")) {
      // --app may repeat and each value is appended; it alone accepts an empty value, as in
      // "--app=".
      options_.apps.push_back(Value(arg, "--app", "NAME", true));
    } else if (IsValueOption(arg, "--chart")) {
      options_.chart = Value(arg, "--chart", "FILE");
      std::string lower = options_.chart;
      // ASCII letters are lowered so that "Out.SVG" passes; the stored name keeps its case.
      for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      auto endsWith = [&](const char* suffix) {
        std::string s(suffix);
        // The strict ">" rejects a bare ".svg": at least one character must come before the
        // suffix.
        return lower.size() > s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
      };
      if (!endsWith(".svg") && !endsWith(".png")) throw UsageError("--chart needs a FILE ending in .svg or .png");
    } else if (IsValueOption(arg, "--by")) {
      std::string by = Value(arg, "--by", "minute, hour, day, week or month");
      if (by == "minute") {
        options_.step = ReportStep::kMinute;
      } else if (by == "hour") {
        options_.step = ReportStep::kHour;
      } else if (by == "day") {
        options_.step = ReportStep::kDay;
      } else if (by == "week") {
        options_.step = ReportStep::kWeek;
      } else if (by == "month") {
        options_.step = ReportStep::kMonth;
      } else {
        throw UsageError("--by takes minute, hour, day, week or month, not '" + by + "'");
      }
    } else if (arg == "--wait" || arg.rfind("--wait=", 0) == 0) {
      waitOption_ = true;
      // "--wait=" with nothing after it reaches ParseDuration with empty text and is rejected
      // there.
      if (arg != "--wait") options_.waitSeconds = ParseDuration(arg.substr(std::string("--wait=").size()));
    } else if (arg == "--address" || arg.rfind("--address=", 0) == 0) {
      std::string value;
      if (arg == "--address") {
        // The next argument is taken whatever it looks like, even one starting with "-".
        if (i_ >= args_.size()) throw UsageError("--address needs a bus ADDRESS");
        value = args_[i_++];
      } else {
        value = arg.substr(std::string("--address=").size());
      }
      if (value.empty()) throw UsageError("--address needs a bus ADDRESS");
      options_.bus = BusKind::kAddress;
      options_.address = value;
    } else {
      throw UsageError("unknown option '" + arg + "'");
    }
    return false;
  }

  // Matches "--since" or "--since=..." but not a longer option sharing the prefix: "--sincex" ends
  // up as an unknown option.
  static bool IsValueOption(const std::string& arg, const std::string& name) {
    return arg == name || arg.rfind(name + "=", 0) == 0;
  }

  // The value of an option given as "--name VALUE" or "--name=VALUE"; a report option.
  std::string Value(const std::string& arg, const char* name, const char* what, bool emptyAllowed = false) {
    // Every option read through here counts as a report option in Parse's check, --chart and --app
    // included.
    reportOption_ = name;
    std::string value;
    if (arg == name) {
      if (i_ >= args_.size()) throw UsageError(std::string(name) + " needs " + what);
      // The next argument is taken as it stands: "--since --json" makes "--json" the WHEN.
      value = args_[i_++];
    } else {
      // Skips the name and its "=".
      value = arg.substr(std::string(name).size() + 1);
    }
    if (value.empty() && !emptyAllowed) throw UsageError(std::string(name) + " needs " + what);
    return value;
  }

  std::string Name() const {
    switch (options_.command) {
      case Command::kStatus:
        return "status";
      case Command::kWatch:
        return "watch";
      case Command::kServiceVersion:
        return "version";
      case Command::kIdentify:
        return "identify";
      case Command::kHelp:
        return "help";
      case Command::kReport:
        return "report";
      case Command::kWho:
        return "who";
      case Command::kMetrics:
        return "metrics";
      default:
        return "run";
    }
  }

  const std::vector<std::string>& args_;
  // Cursor into args_, shared by Parse, ParseOption and Value.
  size_t i_ = 0;
  Options options_;
  bool csv_ = false;
  const char* reportOption_ = nullptr;  // the last report option seen, for the message
};

}  // namespace

// Takes one to nine digits and at most one unit letter, and a missing unit means seconds: "90"
// gives 90, "5m" gives 300 and "1h" gives 3600. Texts such as "", "-5", "1.5h" and "5ms" are
// rejected. Nine digits always fit an int64 before scaling, and the later check rejects a result
// such as "999999h", which is 3599996400.
int64_t ParseDuration(const std::string& text) {
  const std::string bad = "--wait takes a DURATION such as 90, 90s, 5m or 1h, not '" + text + "'";
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 9 || text.size() - digits > 1) throw UsageError(bad);
  int64_t value = std::stoll(text.substr(0, digits));
  char unit = digits < text.size() ? text[digits] : 's';
  switch (unit) {
    case 's':
      break;
    case 'm':
      value *= 60;
      break;
    case 'h':
      value *= 3600;
      break;
    default:
      throw UsageError(bad);
  }
  // The service takes a wait of up to 2147483647 seconds.
  if (value > INT32_MAX) throw UsageError(bad);
  return value;
}

Options ParseOptions(const std::vector<std::string>& args) { return Parser(args).Parse(); }

}  // namespace vendrake::ctl
