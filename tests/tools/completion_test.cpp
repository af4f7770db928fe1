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

  // What completion offers at the end of a command line, as bash splits and completes it.
  Words Complete(const std::string& line) {
    test::Finished f =
        test::RunToEnd({"/usr/bin/env", "VENDRAKECTL=" VENDRAKECTL_PATH, "bash", "--norc", "--noprofile",
                        VENDRAKECTL_COMPLETION_DRIVER, VENDRAKECTL_COMPLETION, line});
    EXPECT_EQ(f.status, 0) << line << '\n' << f.err;
    EXPECT_EQ(f.err, "") << line;
    Words offered;
    std::istringstream lines(f.out);
    for (std::string word; std::getline(lines, word);) offered.push_back(word);
    std::sort(offered.begin(), offered.end());
    return offered;
  }

  std::string OnBus(const std::string& rest) {
    return "vendrakectl --address " + bus_.Address() + " " + rest;
  }

  test::PrivateBus bus_;
  std::optional<test::FakeService> service_{std::in_place, bus_.Address()};
};

TEST_F(CompletionTest, CommandsOptionsAndTheirValues) {
  struct Case {
    std::string line;
    Words offered;
  };
  const Case cases[] = {
      {"vendrakectl ", {"help", "identify", "metrics", "report", "run", "status", "version", "watch", "who"}},
      {"vendrakectl st", {"status"}},
      {"vendrakectl --s", {"--session", "--system"}},
      {"vendrakectl --system w", {"watch", "who"}},
      {"vendrakectl --address unix:path=/run/x ver", {"version"}},
      {"vendrakectl status -", {"--json"}},
      {"vendrakectl report --",
       {"--app", "--by", "--chart", "--csv", "--json", "--local", "--since", "--until"}},
      {"vendrakectl report --by ", {"day", "hour", "minute", "month", "week"}},
      {"vendrakectl report --since -7d --until y", {"yesterday"}},
      {"vendrakectl metrics ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(c.line), c.offered) << c.line;
}

TEST_F(CompletionTest, ApplicationNamesComeFromTheCensusOfTheBusOnTheCommandLine) {
  // Each name quoted for the shell, so that it stays one word on the command line.
  EXPECT_EQ(Complete(OnBus("run ")), (Words{"Calc", "Calc\\ Pro", "Editor", "Say\\ \\\"hi\\\"\\ \\\\o/"}));
  EXPECT_EQ(Complete(OnBus("run Ca")), (Words{"Calc", "Calc\\ Pro"}));
  EXPECT_EQ(Complete(OnBus("run Calc\\ P")), (Words{"Calc\\ Pro"}));
  EXPECT_EQ(Complete(OnBus("report --by day --app E")), (Words{"Editor"}));
  // Another bus, where no service answers: nothing is offered, nothing fails.
  test::PrivateBus empty;
  EXPECT_EQ(Complete("vendrakectl --address " + empty.Address() + " run "), Words{});
}

TEST_F(CompletionTest, AfterTheApplicationComesTheCommandToRun) {
  for (const std::string line : {"run Calc -- slee", "run Calc slee"}) {
    Words offered = Complete(OnBus(line));
    EXPECT_NE(std::find(offered.begin(), offered.end(), "sleep"), offered.end()) << line;
    EXPECT_EQ(std::find(offered.begin(), offered.end(), "Calc"), offered.end()) << line;
  }
}

}  // namespace
}  // namespace vendrake
