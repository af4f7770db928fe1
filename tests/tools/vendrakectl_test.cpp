// vendrakectl as a user runs it, against a stand-in service on a private bus.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>

#include "fake_service.h"
#include "private_bus.h"
#include "spawn.h"

namespace vendrake {
namespace {

using test::Finished;
using test::RunToEnd;
using test::Spawned;
using Calls = std::vector<std::string>;

// The calls of a run whose command was never started: no RunsProcess, but Terminate and Release
// still follow.
const Calls kWholeRun = {"CreateObject Vendrake.Connection", "Initialize Calc", "StartNetworkValidation",
                         "Terminate", "Release"};
// A run whose command started: the instance is told the command's process (its id varies).
const Calls kRunOfACommand = {"CreateObject Vendrake.Connection", "Initialize Calc", "StartNetworkValidation",
                              "RunsProcess <pid>", "Terminate", "Release"};

// "RunsProcess " is 12 characters, so only a call with something after that prefix is masked.
Calls PidsMasked(Calls calls) {
  for (std::string& call : calls)
    if (call.rfind("RunsProcess ", 0) == 0 && call.size() > 12) call = "RunsProcess <pid>";
  return calls;
}

// Counts line ends, so a one-line message ending in a newline gives 1.
size_t Lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Each test gets its own private bus and fake service. service_ is optional so a test can take the
// service off the bus with reset while the bus stays.
class VendrakectlTest : public ::testing::Test {
 protected:
  // Every command is pointed at the private bus, never at a system or session bus.
  std::vector<std::string> Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {VENDRAKECTL_PATH, "--address", bus_.Address()});
    return args;
  }

  test::PrivateBus bus_;
  // Declared after bus_, so it is built from bus_'s address and destroyed before the bus.
  std::optional<test::FakeService> service_{std::in_place, bus_.Address()};
};

TEST_F(VendrakectlTest, RunFilesTheInstanceForTheCommandsLifeAndPassesItsStatus) {
  // The shell's exit 3 must come back as vendrakectl's own status.
  Finished f = RunToEnd(Ctl({"run", "Calc", "--", "/bin/sh", "-c", "echo running; exit 3"}));
  EXPECT_EQ(f.status, 3);
  EXPECT_EQ(f.out, "running\n");
  EXPECT_EQ(f.err, "");
  EXPECT_EQ(PidsMasked(service_->Calls()), kRunOfACommand);
  EXPECT_EQ(service_->LiveObjects(), 0u);
}

TEST_F(VendrakectlTest, RunFindsTheCommandAlongThePath) {
  // "true" has no slash, so vendrakectl must search PATH; kRunOfACommand shows the command
  // started.
  Finished f = RunToEnd(Ctl({"run", "Calc", "--", "true"}));
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(PidsMasked(service_->Calls()), kRunOfACommand);
}

TEST_F(VendrakectlTest, CommandThatIsNotThereExits127WithoutFilingAnything) {
  // No call at all: the command is looked up before anything is asked of the service.
  Finished f = RunToEnd(Ctl({"run", "Calc", "--", "no-such-command-anywhere"}));
  EXPECT_EQ(f.status, 127);
  EXPECT_EQ(f.err, "vendrakectl: no-such-command-anywhere: command not found\n");
  EXPECT_TRUE(service_->Calls().empty());
}

TEST_F(VendrakectlTest, CommandThatFailsToExecuteExits127AndEndsItsInstance) {
  std::string bogus = bus_.Directory() + "/bogus";
  // Two literals, because in "\x7fELF" the hex escape would also take the E and F.
  std::ofstream(bogus) << "\x7f"
                       << "ELF but not really";
  // Executable, so exec is attempted and fails with an exec format error after the instance was
  // filed, which is why kWholeRun ends with Terminate and Release.
  chmod(bogus.c_str(), 0755);
  Finished f = RunToEnd(Ctl({"run", "Calc", "--", bogus}));
  EXPECT_EQ(f.status, 127);
  EXPECT_EQ(Lines(f.err), 1u);
  EXPECT_NE(f.err.find("Exec format error"), std::string::npos) << f.err;
  EXPECT_EQ(service_->Calls(), kWholeRun);
  EXPECT_EQ(service_->LiveObjects(), 0u);
}

TEST_F(VendrakectlTest, RefusedApplicationNameGivesTheErrorAndLeavesNothingFiled) {
  // The number field is int32_t and 0x80040204 exceeds its range, hence the cast; vendrakectl
  // prints it back as eight hex digits.
  service_->FailNext(
      "Initialize", {static_cast<int32_t>(0x80040204u), "Vendrake", "The name cannot travel in the census."});
  Finished f = RunToEnd(Ctl({"run", "Calc", "--", "true"}));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "vendrakectl: error 0x80040204 from Vendrake: The name cannot travel in the census.\n");
  // Initialize failed, so there is no Terminate; the object is still released and nothing stays
  // live.
  EXPECT_EQ(service_->Calls(), (Calls{"CreateObject Vendrake.Connection", "Initialize Calc", "Release"}));
  EXPECT_EQ(service_->LiveObjects(), 0u);
}

TEST_F(VendrakectlTest, FailedNetworkStartIsReportedAndTheCommandNeverRuns) {
  service_->FailNext("StartNetworkValidation",
                     {static_cast<int32_t>(0x80040204u), "Vendrake", "Cannot start the network count."});
  Finished f = RunToEnd(Ctl({"run", "Calc", "--", "/bin/sh", "-c", "echo ran"}));
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(Lines(f.err), 1u);
  // Empty output shows the command never ran; with no started instance there is no Terminate, only
  // Release.
  EXPECT_EQ(service_->Calls(), (Calls{"CreateObject Vendrake.Connection", "Initialize Calc",
                                      "StartNetworkValidation", "Release"}));
}

// A refusal at the cap is not a failure: a launcher tells it from one by the status, and the
// command never runs.
TEST_F(VendrakectlTest, StartRefusedAtTheCapExits75WithOneLineAndTheCommandNeverRuns) {
  service_->FailNext("StartNetworkValidation",
                     {static_cast<int32_t>(0x80040205u), "Vendrake.StartNetworkValidation",
                      "Calc may run 2 instances at a time on the network and 2 are running; try again\r\n"
                      "when one has ended"});
  Finished f = RunToEnd(Ctl({"run", "Calc", "--", "/bin/sh", "-c", "echo ran"}));
  EXPECT_EQ(f.status, 75);
  EXPECT_EQ(f.out, "");
  EXPECT_EQ(f.err,
            "vendrakectl: start refused: Calc may run 2 instances at a time on the network and 2 are running; "
            "try again when one has ended\n");
  EXPECT_EQ(service_->Calls(), (Calls{"CreateObject Vendrake.Connection", "Initialize Calc",
                                      "StartNetworkValidation", "Release"}));
  EXPECT_EQ(service_->LiveObjects(), 0u);
}

TEST_F(VendrakectlTest, TerminationSignalGoesToTheCommandAndTheInstanceEnds) {
  // A fresh vendrakectl for each signal; each run must end with its own Terminate, three in all.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    Spawned ctl(Ctl({"run", "Calc", "--", "/bin/sh", "-c", "echo ready; exec sleep 600"}));
    ASSERT_EQ(ctl.ReadLine(), "ready");  // the command runs, so vendrakectl forwards from now on
    kill(ctl.Pid(), sig);
    Finished f = ctl.Finish();
    // Either way vendrakectl ends, the status is 128 plus the signal, and nothing is printed to
    // standard error.
    EXPECT_EQ(f.status, 128 + sig) << sig;
    EXPECT_EQ(f.err, "") << sig;
  }
  EXPECT_EQ(service_->LiveObjects(), 0u);
  Calls calls = service_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::string("Terminate")), 3);
}

TEST_F(VendrakectlTest, FailingTerminateIsReportedButTheCommandsStatusStands) {
  // Terminate fails with number 6, printed as 0x00000006; the command's status 0 still stands.
  service_->FailNext("Terminate", {6, "Vendrake", "Overflow"});
  Finished f = RunToEnd(Ctl({"run", "Calc", "--", "true"}));
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.err, "vendrakectl: cannot end the instance: error 0x00000006 from Vendrake: Overflow\n");
  EXPECT_EQ(PidsMasked(service_->Calls()), kRunOfACommand);
}

TEST_F(VendrakectlTest, StatusPrintsTheCensusAsTableOrJson) {
  CensusSnapshot census;
  census.Applications = {{"Calc", 2, {{"10.77.9.1", 2}}}};
  census.LocalAddress = "10.77.9.1";
  census.Running = true;
  census.RequestCountdown = 12;
  // Three sent counters, then three received. The table prints them as Sent REQ=1 RES=1 INF=2 and
  // Received REQ=1 RES=1 INF=0, adding TIM=12 from RequestCountdown after the sent ones.
  census.Counters = {1, 1, 2, 1, 1, 0};
  service_->SetCensus(census);

  Finished table = RunToEnd(Ctl({"status"}));
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("Calc         10.77.9.1"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("Sent:             REQ=1  RES=1  INF=2  TIM=12\n"
                           "Received:         REQ=1  RES=1  INF=0\n"),
            std::string::npos)
      << table.out;

  Finished json = RunToEnd(Ctl({"status", "--json"}));
  EXPECT_EQ(json.status, 0);
  nlohmann::json doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["applications"][0]["machines"][0]["appCount"], 2);
  EXPECT_EQ(doc["requestCountdown"], 12);
  // In JSON the counters are strings, with the countdown "12" put fourth, after the three sent
  // counters.
  EXPECT_EQ(doc["counters"], nlohmann::json::parse(R"(["1", "1", "2", "12", "1", "1", "0"])"));
  // A service without a broker set answers Sites as off: nothing of the sites shows.
  EXPECT_EQ(table.out.find("Sites:"), std::string::npos) << table.out;
  EXPECT_FALSE(doc.contains("sites"));
}

TEST_F(VendrakectlTest, StatusTellsTheLinkToTheBrokerWhereOneIsSet) {
  CensusSnapshot census;
  census.Running = true;
  census.RequestCountdown = 12;
  service_->SetCensus(census);
  service_->SetSites(
      SiteLinkState{"waiting", "A", "10.77.9.3:1883", "Connection refused", 4'000, 7'500, 3, 3, 26'000});
  Finished table = RunToEnd(Ctl({"status"}));
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find(
                "Network manager:  running, next request in 12 s\n"
                "Sites:            site A, broker 10.77.9.3:1883, waiting to reconnect in 8 s (Connection "
                "refused); 3 remote machines, all stale, kept for 26 s more\n"
                "Sent:"),
            std::string::npos)
      << table.out;
  nlohmann::json doc = nlohmann::json::parse(RunToEnd(Ctl({"status", "--json"})).out);
  EXPECT_EQ(doc["sites"]["state"], "waiting");
  EXPECT_EQ(doc["sites"]["broker"], "10.77.9.3:1883");
  EXPECT_EQ(doc["sites"]["staleMachines"], 3);
  EXPECT_EQ(doc["sites"]["retryInSeconds"], 7.5);
}

TEST_F(VendrakectlTest, StatusTellsTheKeyringOnlyWhereOneSealsTheLan) {
  CensusSnapshot census;
  census.Running = true;
  service_->SetCensus(census);
  LanKeyringState ring;
  ring.Mode = "migration";
  ring.File = "/etc/vendrake/lan.keys";
  ring.SealingKey = "0be71d55";
  // A key with an empty role prints no parenthesis in the keys line.
  ring.Keys = {{"0be71d55", "next", 7}, {"3f2a9c10", "", 40}};
  // The table says "not sealed" and "repeated" for these, while JSON keeps the keys unsealed and
  // replayed.
  ring.Dropped = {{"unsealed", 2}, {"replayed", 1}};
  service_->SetKeyring(ring);
  Finished table = RunToEnd(Ctl({"status"}));
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("LAN keyring:      migration, /etc/vendrake/lan.keys; key 0be71d55 (next) seals\n"
                           "                  keys: 0be71d55 (next) opened 7; 3f2a9c10 opened 40\n"
                           "                  dropped: not sealed 2, repeated 1\n"
                           "Sent:"),
            std::string::npos)
      << table.out;
  nlohmann::json doc = nlohmann::json::parse(RunToEnd(Ctl({"status", "--json"})).out);
  EXPECT_EQ(doc["keyring"]["sealingKey"], "0be71d55");
  EXPECT_EQ(doc["keyring"]["keys"][1]["opened"], 40);
  EXPECT_EQ(doc["keyring"]["dropped"]["unsealed"], 2);
  // A service from before the keyring, or one without: nothing of it shows.
  for (std::optional<LanKeyringState> none : {std::optional<LanKeyringState>{}, std::optional(LanKeyringState{})}) {
    service_->SetKeyring(none);
    Finished plain = RunToEnd(Ctl({"status"}));
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out.find("LAN keyring"), std::string::npos) << plain.out;
    EXPECT_FALSE(nlohmann::json::parse(RunToEnd(Ctl({"status", "--json"})).out).contains("keyring"));
  }
}

TEST_F(VendrakectlTest, StatusShowsCapsAndMarksACountAboveItsCap) {
  CensusSnapshot census;
  census.Applications = {{"Calc", 3, {{"10.77.9.1", 2}, {"10.77.9.2", 1}}}, {"Edit", 1, {{"10.77.9.1", 1}}}};
  service_->SetCensus(census);
  // The cap "calc" applies to the census's "Calc", so Calc shows cap 2 and "!" with a total of 3.
  // Draw is capped but not running, so it shows only in the Caps line.
  service_->SetLimits(CensusLimits{"warn", {{"calc", 2, true, 0, 1, 4.5}, {"Draw", 5, false, 0, 0, 0}}});

  Finished table = RunToEnd(Ctl({"status"}));
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("APPLICATION  MACHINE    INSTANCES     CAP\n"
                           "Calc         10.77.9.1          2\n"
                           "Calc         10.77.9.2          1\n"
                           "Calc         total              3!      2\n"
                           "Edit         10.77.9.1          1\n"
                           "Edit         total              1\n"
                           "Caps: calc 2, Draw 5 (a start at the cap: warn; ! marks a count above its cap)\n"),
            std::string::npos)
      << table.out;

  nlohmann::json doc = nlohmann::json::parse(RunToEnd(Ctl({"status", "--json"})).out);
  EXPECT_EQ(doc["applications"][0]["limit"], 2);
  EXPECT_EQ(doc["applications"][0]["overdraft"], true);
  // Edit has no cap, so its limit is null and it is not over a cap.
  EXPECT_TRUE(doc["applications"][1]["limit"].is_null());
  EXPECT_EQ(doc["applications"][1]["overdraft"], false);
  EXPECT_EQ(doc["limitAction"], "warn");
  ASSERT_EQ(doc["limits"].size(), 2u);
  // The last two numbers of calc's entry come back as overdrafts 1 and overdraftSeconds 4.5.
  EXPECT_EQ(doc["limits"][0]["overdrafts"], 1);
  EXPECT_EQ(doc["limits"][0]["overdraftSeconds"], 4.5);
  EXPECT_EQ(doc["limits"][1]["name"], "Draw");
}

// Against a service from before caps and sites, status looks as it always did.
TEST_F(VendrakectlTest, StatusOfAServiceWithoutLimitsOrSitesHasNoCapColumnAndNoSitesLine) {
  CensusSnapshot census;
  census.Applications = {{"Calc", 2, {{"10.77.9.1", 2}}}};
  service_->SetCensus(census);
  // With both unset the fake answers UnknownMethod, and vendrakectl drops the CAP column and the
  // Sites line.
  service_->SetLimits(std::nullopt);
  service_->SetSites(std::nullopt);
  Finished table = RunToEnd(Ctl({"status"}));
  EXPECT_EQ(table.status, 0);
  EXPECT_NE(table.out.find("APPLICATION  MACHINE    INSTANCES\n"
                           "Calc         10.77.9.1          2\n"
                           "Calc         total              2\n"),
            std::string::npos)
      << table.out;
  EXPECT_EQ(table.out.find("Caps"), std::string::npos);
  EXPECT_EQ(table.out.find("Sites:"), std::string::npos);
  nlohmann::json doc = nlohmann::json::parse(RunToEnd(Ctl({"status", "--json"})).out);
  EXPECT_TRUE(doc["limitAction"].is_null());
  EXPECT_TRUE(doc["limits"].empty());
  EXPECT_FALSE(doc.contains("sites"));
}

TEST_F(VendrakectlTest, MetricsPrintsTheServicesTextUnchanged) {
  const std::string text =
      "# HELP vendrake_machines Machines in the census.\n# TYPE vendrake_machines gauge\nvendrake_machines 3\n";
  service_->SetMetrics(text);
  Finished f = RunToEnd(Ctl({"metrics"}));
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(f.out, text);
  EXPECT_EQ(f.err, "");
  // metrics takes no --json; an unknown option is a usage error, status 2.
  EXPECT_EQ(RunToEnd(Ctl({"metrics", "--json"})).status, 2);
}

TEST_F(VendrakectlTest, VersionAndIdentifyPrintWhatTheServiceSays) {
  // Both come from the fake's fixed answers.
  EXPECT_EQ(RunToEnd(Ctl({"version"})).out, "3.61.02\n");
  EXPECT_EQ(RunToEnd(Ctl({"identify"})).out, "42042\n");
}

TEST_F(VendrakectlTest, WatchPrintsTheCensusAgainOnEveryChange) {
  // watch prints one JSON census per line: the first at once, then one after each Changed signal.
  Spawned watch(Ctl({"watch", "--json"}));
  std::string first = watch.ReadLine();
  EXPECT_EQ(nlohmann::json::parse(first)["applications"].size(), 0u);
  CensusSnapshot census;
  census.Applications = {{"Calc", 1, {{"10.77.9.1", 1}}}};
  // Set before the signal, so the census vendrakectl reads after it already holds Calc.
  service_->SetCensus(census);
  service_->EmitChanged();
  EXPECT_EQ(nlohmann::json::parse(watch.ReadLine())["applications"][0]["name"], "Calc");
}

TEST_F(VendrakectlTest, ReportAndWhoSayWhenTheServiceKeepsNoHistory) {
  // The fake keeps no history, so both commands fail the same way with status 1 and nothing on
  // standard output.
  for (const char* command : {"report", "who"}) {
    Finished f = RunToEnd(Ctl({command}));
    EXPECT_EQ(f.status, 1) << command;
    EXPECT_EQ(f.out, "") << command;
    EXPECT_EQ(f.err, "vendrakectl: the service keeps no history (its registry file sets no HistoryFile)\n")
        << command;
  }
}

TEST_F(VendrakectlTest, BadInputGivesOneLineAndNonZeroExit) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // Destroying the fake drops its bus name; the private bus itself stays up.
  service_.reset();  // from here on no service on the bus
  // Status 2 for usage errors (an unknown command, run without -- and a command), 1 when no
  // service answers, including at an address with no socket.
  const Case cases[] = {
      {Ctl({"frobnicate"}), 2},
      {Ctl({"run", "Calc"}), 2},
      {Ctl({"status"}), 1},
      {Ctl({"run", "Calc", "--", "true"}), 1},
      {{VENDRAKECTL_PATH, "--address", "unix:path=" + bus_.Directory() + "/dead", "status"}, 1},
  };
  for (const Case& c : cases) {
    Finished f = RunToEnd(c.args);
    // The last argument names the case that failed.
    EXPECT_EQ(f.status, c.status) << c.args.back();
    EXPECT_EQ(Lines(f.err), 1u) << f.err;
    EXPECT_EQ(f.err.rfind("vendrakectl: ", 0), 0u) << f.err;
    EXPECT_EQ(f.out, "");
  }
}

TEST(VendrakectlHelp, DescribesEveryCommandAndOption) {
  Finished f = RunToEnd({VENDRAKECTL_PATH, "--help"});
  EXPECT_EQ(f.status, 0);
  for (const char* word :
       {"run [--wait[=DURATION]] APP", "--wait", "status", "watch", "metrics", "version", "identify", "--system", "--address", "--json", "75"}) {
    EXPECT_NE(f.out.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace vendrake
