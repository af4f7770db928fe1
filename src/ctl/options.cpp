#include "ctl/options.h"

#include <optional>

namespace vendrake::ctl {

namespace {

std::optional<Command> CommandNamed(const std::string& word) {
  if (word == "run") return Command::kRun;
  if (word == "status") return Command::kStatus;
  if (word == "watch") return Command::kWatch;
  if (word == "version") return Command::kServiceVersion;
  if (word == "identify") return Command::kIdentify;
  if (word == "help") return Command::kHelp;
  return std::nullopt;
}

class Parser {
 public:
  explicit Parser(const std::vector<std::string>& args) : args_(args) {}

  Options Parse() {
    bool have_command = false;
    bool have_app = false;
    bool json = false;
    while (i_ < args_.size()) {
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
      if (arg.size() > 1 && arg[0] == '-') {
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
        throw UsageError(Name() + ": unexpected argument '" + arg + "'");
      }
    }
    if (!have_command) throw UsageError("missing command");
    if (options_.command == Command::kRun) {
      if (!have_app) throw UsageError("run: missing APP");
      if (options_.argv.empty()) throw UsageError("run: missing COMMAND after APP");
    }
    if (json && options_.command != Command::kStatus && options_.command != Command::kWatch) {
      throw UsageError("--json goes with status and watch only");
    }
    options_.json = json;
    return options_;
  }

 private:
  // Returns true when the option ends the parsing (help, version).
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
    if (arg == "--session") {
      options_.bus = BusKind::kSession;
    } else if (arg == "--system") {
      options_.bus = BusKind::kSystem;
    } else if (arg == "--json") {
      json = true;
    } else if (arg == "--address" || arg.rfind("--address=", 0) == 0) {
      std::string value;
      if (arg == "--address") {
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
      default:
        return "run";
    }
  }

  const std::vector<std::string>& args_;
  size_t i_ = 0;
  Options options_;
};

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) { return Parser(args).Parse(); }

}  // namespace vendrake::ctl
