// How vendrakectl reads its command line.
#include <gtest/gtest.h>

#include "ctl/options.h"

namespace vendrake::ctl {
namespace {

using Args = std::vector<std::string>;

// One command line together with every field ParseOptions is expected to fill from it; an empty
// address, app or argv means the parse left that field unset.
struct GoodCase {
  Args args;
  Command command;
  BusKind bus;
  std::string address;
  bool json;
  std::string app;
  Args argv;
};

// Options may stand before or after the command word; --address takes its value as the next
// argument or after "="; of --system then --session the later one decides; "--" between APP and
// COMMAND is optional; --help after a command still yields kHelp; --version yields kOwnVersion
// even with an unknown word after it.
TEST(CtlOptions, ValidCommandLinesAreReadAsMeant) {
  const GoodCase cases[] = {
      {{"status"}, Command::kStatus, BusKind::kFind, "", false, "", {}},
      {{"status", "--json"}, Command::kStatus, BusKind::kFind, "", true, "", {}},
      {{"--json", "watch"}, Command::kWatch, BusKind::kFind, "", true, "", {}},
      {{"--system", "version"}, Command::kServiceVersion, BusKind::kSystem, "", false, "", {}},
      {{"identify", "--address", "unix:path=/b"},
       Command::kIdentify,
       BusKind::kAddress,
       "unix:path=/b",
       false,
       "",
       {}},
      {{"--address=unix:path=/b", "status"},
       Command::kStatus,
       BusKind::kAddress,
       "unix:path=/b",
       false,
       "",
       {}},
      {{"--system", "--session", "status"}, Command::kStatus, BusKind::kSession, "", false, "", {}},
      {{"run", "Calc", "--", "sleep", "5"},
       Command::kRun,
       BusKind::kFind,
       "",
       false,
       "Calc",
       {"sleep", "5"}},
      {{"run", "Calc", "sleep", "5"}, Command::kRun, BusKind::kFind, "", false, "Calc", {"sleep", "5"}},
      // After the application name everything belongs to the command, options and "--" included.
      {{"--system", "run", "Calc", "--", "ls", "--system", "--", "-l"},
       Command::kRun,
       BusKind::kSystem,
       "",
       false,
       "Calc",
       {"ls", "--system", "--", "-l"}},
      {{"run", "--address", "unix:path=/b", "My App", "--", "true"},
       Command::kRun,
       BusKind::kAddress,
       "unix:path=/b",
       false,
       "My App",
       {"true"}},
      {{"run", "", "--", "true"}, Command::kRun, BusKind::kFind, "", false, "", {"true"}},
      {{"help"}, Command::kHelp, BusKind::kFind, "", false, "", {}},
      {{"status", "--help"}, Command::kHelp, BusKind::kFind, "", false, "", {}},
      {{"-h"}, Command::kHelp, BusKind::kFind, "", false, "", {}},
      {{"--version", "nonsense"}, Command::kOwnVersion, BusKind::kFind, "", false, "", {}},
  };
  for (const GoodCase& c : cases) {
    // Each argument is bracketed so that an empty one stays visible in a failure message, e.g.
    // {"run", "", "--", "true"} prints [run][][--][true].
    std::string line;
    for (const std::string& a : c.args) line += "[" + a + "]";
    Options o = ParseOptions(c.args);
    EXPECT_EQ(o.command, c.command) << line;
    EXPECT_EQ(o.bus, c.bus) << line;
    EXPECT_EQ(o.address, c.address) << line;
    EXPECT_EQ(o.json, c.json) << line;
    EXPECT_EQ(o.app, c.app) << line;
    EXPECT_EQ(o.argv, c.argv) << line;
  }
}

// Arguments that ParseOptions must reject, and the exact what() text of the UsageError it must
// throw.
struct BadCase {
  Args args;
  std::string message;
};

// waitSeconds stays nullopt when --wait is absent or given without a value; a bare number counts
// as seconds, and the suffixes s, m and h multiply by 1, 60 and 3600, so 5m gives 300 and 2h gives
// 7200; --wait=0 gives 0, which differs from nullopt; the option may also stand before the command
// word.
TEST(CtlOptions, RunWaitTakesADurationInSecondsMinutesOrHoursOrNoneForTheServicesOwn) {
  const std::pair<Args, std::optional<int64_t>> cases[] = {
      {{"run", "Calc", "true"}, std::nullopt},
      {{"run", "--wait", "Calc", "true"}, std::nullopt},
      {{"run", "--wait=90", "Calc", "true"}, 90},
      {{"run", "--wait=90s", "Calc", "true"}, 90},
      {{"run", "--wait=5m", "Calc", "true"}, 300},
      {{"run", "--wait=2h", "Calc", "true"}, 7200},
      {{"--wait=0", "run", "Calc", "true"}, 0},
  };
  for (const auto& [args, seconds] : cases) {
    // Each case also checks that --wait was taken as an option, so APP and argv come out the same
    // as without it.
    Options options = ParseOptions(args);
    EXPECT_EQ(options.waitSeconds, seconds) << ::testing::PrintToString(args);
    EXPECT_EQ(options.app, "Calc");
    EXPECT_EQ(options.argv, Args{"true"});
  }
  // After APP, --wait belongs to the command.
  EXPECT_EQ(ParseOptions({"run", "Calc", "--wait=5"}).argv, (Args{"--wait=5"}));
}

// Messages are compared whole; the cases cover an empty line, unknown words, options given with
// commands they do not go with, durations that are empty, have a wrong suffix, no digits, a sign
// or too great a size, and --address with no value, either missing after it or empty after "=".
TEST(CtlOptions, BadCommandLinesGiveOneClearMessage) {
  const BadCase cases[] = {
      {{}, "missing command"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"--frobnicate", "status"}, "unknown option '--frobnicate'"},
      {{"status", "extra"}, "status: unexpected argument 'extra'"},
      {{"version", "--json"}, "--json goes with status, watch, report and who only"},
      {{"run"}, "run: missing APP"},
      {{"run", "--", "sleep"}, "run: missing APP before '--'"},
      {{"run", "Calc"}, "run: missing COMMAND after APP"},
      {{"run", "Calc", "--"}, "run: missing COMMAND after APP"},
      {{"status", "--wait"}, "--wait goes with run only"},
      {{"run", "--wait=", "Calc", "true"}, "--wait takes a DURATION such as 90, 90s, 5m or 1h, not ''"},
      {{"run", "--wait=5x", "Calc", "true"}, "--wait takes a DURATION such as 90, 90s, 5m or 1h, not '5x'"},
      {{"run", "--wait=m", "Calc", "true"}, "--wait takes a DURATION such as 90, 90s, 5m or 1h, not 'm'"},
      {{"run", "--wait=-5", "Calc", "true"}, "--wait takes a DURATION such as 90, 90s, 5m or 1h, not '-5'"},
      {{"run", "--wait=999999h", "Calc", "true"},
       "--wait takes a DURATION such as 90, 90s, 5m or 1h, not '999999h'"},
      {{"status", "--address"}, "--address needs a bus ADDRESS"},
      {{"status", "--address="}, "--address needs a bus ADDRESS"},
      {{"--", "status"}, "unexpected '--'"},
  };
  for (const BadCase& c : cases) {
    try {
      ParseOptions(c.args);
      // Reached only when ParseOptions returned instead of throwing; an exception of another type
      // than UsageError is not caught here, so gtest reports it as a failure of the test.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace vendrake::ctl
