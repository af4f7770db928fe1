// The bash completion of vendrakectl, run by bash as completion runs it, against the real
// vendrakectl and a stand-in service on a private bus: commands, options, their values, and the
// application names of the running census.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "fake_service.h"
#include "private_bus.h"
#include "spawn.h"

namespace vendrake {
namespace {

using Words = std::vector<std::string>;

class CompletionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CensusSnapshot census;
    census.Applications = {{"Calc", 2, {{"10.77.9.1", 2}}},
                           {"Editor", 1, {{"10.77.9.2", 1}}},
                           {"Say \"hi\" \\o/", 1, {{"10.77.9.2", 1}}},
                           {"Calc Pro", 1, {{"10.77.9.2", 1}}}};
    census.LocalAddress = "10.77.9.1";
    census.Running = true;
    service_->SetCensus(census);
  }

  // What completion offers for the words of a command line whose last word is being typed.
  Words Complete(const Words& line) {
    std::vector<std::string> argv = {"env", "VENDRAKECTL=" VENDRAKECTL_PATH, "bash", "--norc", "-c",
                                     "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); "
                                     "COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; _vendrakectl; "
                                     "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     "completion", VENDRAKECTL_COMPLETION};
    argv.insert(argv.end(), line.begin(), line.end());
    test::Finished f = test::RunToEnd(argv);
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.err, "");
    Words offered;
    std::istringstream lines(f.out);
    for (std::string word; std::getline(lines, word);)
      if (!word.empty()) offered.push_back(word);
    std::sort(offered.begin(), offered.end());
    return offered;
  }

  Words OnBus(Words line) {
    line.insert(line.begin() + 1, {"--address", bus_.Address()});
    return line;
  }

  test::PrivateBus bus_;
  std::optional<test::FakeService> service_{std::in_place, bus_.Address()};
};

TEST_F(CompletionTest, CommandsOptionsAndTheirValues) {
  struct Case {
    Words line;
    Words offered;
  };
  const Case cases[] = {
      {{"vendrakectl", ""}, {"help", "identify", "metrics", "report", "run", "status", "version", "watch", "who"}},
      {{"vendrakectl", "st"}, {"status"}},
      {{"vendrakectl", "--s"}, {"--session", "--system"}},
      {{"vendrakectl", "--system", "w"}, {"watch", "who"}},
      {{"vendrakectl", "--address", "unix:path=/x", "ver"}, {"version"}},
      {{"vendrakectl", "status", "-"}, {"--json"}},
      {{"vendrakectl", "report", "--"},
       {"--app", "--by", "--chart", "--csv", "--json", "--local", "--since", "--until"}},
      {{"vendrakectl", "report", "--by", ""}, {"day", "hour", "month", "week"}},
      {{"vendrakectl", "report", "--since", "-7d", "--until", "y"}, {"yesterday"}},
      {{"vendrakectl", "metrics", ""}, {}},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& w : c.line) line += w + ' ';
    EXPECT_EQ(Complete(c.line), c.offered) << line;
  }
}

TEST_F(CompletionTest, ApplicationNamesComeFromTheCensusOfTheBusOnTheCommandLine) {
  // Each name quoted for the shell, so that it stays one word on the command line.
  EXPECT_EQ(Complete(OnBus({"vendrakectl", "run", ""})),
            (Words{"Calc", "Calc\\ Pro", "Editor", "Say\\ \\\"hi\\\"\\ \\\\o/"}));
  EXPECT_EQ(Complete(OnBus({"vendrakectl", "run", "Ca"})), (Words{"Calc", "Calc\\ Pro"}));
  EXPECT_EQ(Complete(OnBus({"vendrakectl", "run", "Calc\\ P"})), (Words{"Calc\\ Pro"}));
  EXPECT_EQ(Complete(OnBus({"vendrakectl", "report", "--by", "day", "--app", "E"})), (Words{"Editor"}));
  // Another bus, where no service answers within the second: nothing is offered, nothing fails.
  test::PrivateBus empty;
  EXPECT_EQ(Complete({"vendrakectl", "--address", empty.Address(), "run", ""}), Words{});
}

TEST_F(CompletionTest, AfterTheApplicationComesTheCommandToRun) {
  Words offered = Complete(OnBus({"vendrakectl", "run", "Calc", "--", "slee"}));
  EXPECT_NE(std::find(offered.begin(), offered.end(), "sleep"), offered.end());
  offered = Complete(OnBus({"vendrakectl", "run", "Calc", "truncat"}));
  EXPECT_NE(std::find(offered.begin(), offered.end(), "truncate"), offered.end());
}

}  // namespace
}  // namespace vendrake
