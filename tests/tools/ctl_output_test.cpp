// What vendrakectl prints: the census table, its JSON, and error lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctl/error_text.h"
#include "ctl/status_format.h"

namespace vendrake::ctl {
namespace {

CensusSnapshot SampleCensus() {
  CensusSnapshot census;
  census.Applications = {{"Calc", 3, {{"10.77.5.1", 2}, {"10.77.5.2", 1}}}, {"Spreadsheet Pro", 4, {}}};
  census.LocalAddress = "10.77.5.1";
  census.Running = true;
  census.RequestCountdown = 37;
  census.Counters = {2, 3, 4, 3, 7, 2};
  return census;
}

TEST(CtlStatusTable, ListsEachMachineThenTheTotalUnderAlignedColumns) {
  EXPECT_EQ(FormatTable(SampleCensus()),
            "Local address:    10.77.5.1\n"
            "Network manager:  running, next request in 37 s\n"
            "Sent:             REQ=2  RES=3  INF=4  TIM=37\n"
            "Received:         REQ=3  RES=7  INF=2\n"
            "\n"
            "APPLICATION      MACHINE    INSTANCES\n"
            "Calc             10.77.5.1          2\n"
            "Calc             10.77.5.2          1\n"
            "Calc             total              3\n"
            "Spreadsheet Pro  total              4\n");
}

TEST(CtlStatusTable, EmptyCensusOfAStoppedManagerSaysSo) {
  CensusSnapshot census;
  EXPECT_EQ(FormatTable(census),
            "Local address:    -\n"
            "Network manager:  stopped\n"
            "Sent:             REQ=0  RES=0  INF=0  TIM=0\n"
            "Received:         REQ=0  RES=0  INF=0\n"
            "\n"
            "No application runs on the network.\n");
}

// A stopped manager keeps the countdown it had; the window's TIM label, like the table, shows 0.
TEST(CtlStatusTable, AStoppedManagersLastCountdownIsNotShown) {
  CensusSnapshot census = SampleCensus();
  census.Running = false;
  census.Counters = {};
  const std::string table = FormatTable(census);
  EXPECT_NE(table.find("Network manager:  stopped\n"
                       "Sent:             REQ=0  RES=0  INF=0  TIM=0\n"),
            std::string::npos)
      << table;
  EXPECT_EQ(nlohmann::json::parse(FormatJson(census, false))["counters"],
            nlohmann::json::parse(R"(["0", "0", "0", "0", "0", "0", "0"])"));
}

TEST(CtlStatusJson, CarriesEveryFieldInCensusOrder) {
  nlohmann::json doc = nlohmann::json::parse(FormatJson(SampleCensus(), true));
  EXPECT_EQ(doc["localAddress"], "10.77.5.1");
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["requestCountdown"], 37);
  // The window's seven figures as text, the countdown fourth: the form of the first releases.
  EXPECT_EQ(doc["counters"], nlohmann::json::parse(R"(["2", "3", "4", "37", "3", "7", "2"])"));
  ASSERT_EQ(doc["applications"].size(), 2u);
  EXPECT_EQ(doc["applications"][0]["name"], "Calc");
  EXPECT_EQ(doc["applications"][0]["netCount"], 3);
  EXPECT_EQ(doc["applications"][0]["machines"][1]["ipAddress"], "10.77.5.2");
  EXPECT_EQ(doc["applications"][0]["machines"][1]["appCount"], 1);
  EXPECT_TRUE(doc["applications"][1]["machines"].empty());
}

TEST(CtlStatusJson, OneLineFormEndsWithTheOnlyLineBreak) {
  std::string line = FormatJson(SampleCensus(), false);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(CtlStatusJson, NamesWithQuotesAndControlBytesStayValidJson) {
  CensusSnapshot census;
  census.Applications = {
      {"A \"quoted\"\\ name\t\x01", 1, {}}, {"caf\xc3\xa9", 1, {}}, {"bad \xff byte", 1, {}}};
  nlohmann::json doc = nlohmann::json::parse(FormatJson(census, false));
  EXPECT_EQ(doc["applications"][0]["name"], "A \"quoted\"\\ name\t\x01");
  EXPECT_EQ(doc["applications"][1]["name"], "caf\xc3\xa9");
}

struct ErrorCase {
  Error error;
  std::string line;
};

TEST(CtlErrorLine, TellsNumberSourceAndDescriptionOnOneLine) {
  const ErrorCase cases[] = {
      {{"com.orvane.Vendrake.Error.E80040204", static_cast<int32_t>(0x80040204u), "Vendrake",
        "Cannot start the network count.\r\nError 2740: bind failed\r\n"},
       "error 0x80040204 from Vendrake: Cannot start the network count. Error 2740: bind failed"},
      {{"com.orvane.Vendrake.Error.E00000006", 6, "", "Overflow"}, "error 0x00000006: Overflow"},
      {{"org.freedesktop.DBus.Error.ServiceUnknown", 0, "", "The name com.orvane.Vendrake was not provided"},
       "the Vendrake service is not running on this bus and cannot be started (The name com.orvane.Vendrake "
       "was "
       "not provided)"},
      {{"org.freedesktop.DBus.Error.AccessDenied", 0, "", "not yours"},
       "not yours (org.freedesktop.DBus.Error.AccessDenied)"},
      {{"org.freedesktop.DBus.Error.FileNotFound", 0, "vendrake-client",
        "cannot connect to the bus at x: gone"},
       "cannot connect to the bus at x: gone"},
  };
  for (const ErrorCase& c : cases) EXPECT_EQ(DescribeError(c.error), c.line);
}

}  // namespace
}  // namespace vendrake::ctl
