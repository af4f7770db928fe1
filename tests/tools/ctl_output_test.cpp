// What vendrakectl prints: the census table, its JSON, and error lines.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ctl/error_text.h"
#include "ctl/status_format.h"
#include "ctl/terminal_text.h"

namespace vendrake::ctl {
namespace {

// Two applications: Calc counts 3 in all, split 2 and 1 over two machines, and the other counts 4
// with no machine list; the six counters are the three sent figures then the three received ones,
// and RequestCountdown is shown as TIM.
CensusSnapshot SampleCensus() {
  CensusSnapshot census;
  census.Applications = {{"Calc", 3, {{"10.77.5.1", 2}, {"10.77.5.2", 1}}}, {"Spreadsheet Pro", 4, {}}};
  census.LocalAddress = "10.77.5.1";
  census.Running = true;
  census.RequestCountdown = 37;
  census.Counters = {2, 3, 4, 3, 7, 2};
  return census;
}

TEST(CtlStatusTable, TheLineAtThisMachineShowsPlaceUserAndTimeWaitedAndNothingWhenNoneWaits) {
  // An empty list of waiting starts prints nothing at all, not even the heading.
  EXPECT_EQ(FormatLine({}), "");
  // Each start gives name, bus name, optional user, place and milliseconds waited; the bus name is
  // not printed, 65000 ms shows as 1:05 and 999 ms as 0:00, so the time is cut down to whole
  // seconds, a missing user shows "?", and the control byte in the name is escaped.
  std::vector<WaitingStart> line = {{"Editor", ":1.7", 1000u, 1, 65000},
                                    {"Edi\x1b[2Jtor", ":1.9", std::nullopt, 2, 999}};
  EXPECT_EQ(FormatLine(line),
            "Waiting at this machine:\n"
            "  Editor  place 1  user 1000  waited 1:05\n"
            "  Edi\\x1b[2Jtor  place 2  user ?  waited 0:00\n");
}

TEST(CtlStatusTable, ListsEachMachineThenTheTotalUnderAlignedColumns) {
  // Columns are padded to the longest entry: "Spreadsheet Pro" has 15 characters, so APPLICATION
  // and its names take 15 plus two spaces; counts stand right-aligned under INSTANCES, and an
  // application without a machine list gets only its total row.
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

// A machine whose network manager is stopped hears nothing of the network: it says so and how to
// see the network, never that nothing runs; a running manager with an empty census does say that.
TEST(CtlStatusTable, AStoppedManagerSaysThisMachineIsNotInTheExchangeNotThatNothingRuns) {
  // A default snapshot has no address, shown as "-", a stopped manager and all counters zero.
  CensusSnapshot census;
  EXPECT_EQ(FormatTable(census),
            "Local address:    -\n"
            "Network manager:  stopped\n"
            "Sent:             REQ=0  RES=0  INF=0  TIM=0\n"
            "Received:         REQ=0  RES=0  INF=0\n"
            "\n"
            "This machine is not in the exchange: its network manager runs only while an instance runs\n"
            "here, so the census of the network is not known here. To see it, start an instance here\n"
            "(vendrakectl run APP -- COMMAND); a service run with --stay stays up between instances.\n");
  census.Running = true;
  census.LocalAddress = "10.77.5.1";
  // Only the part after the blank line differs once the manager runs: the empty census is stated
  // in one line.
  const std::string running = FormatTable(census);
  EXPECT_EQ(running.substr(running.find("\n\n") + 2), "No application runs on the network.\n");

  // In JSON, waitingSettings is an empty array, not a missing key, when nothing waits, and
  // inExchange turns true with the manager running and an address set.
  nlohmann::json doc = nlohmann::json::parse(FormatJson(CensusSnapshot{}, false));
  EXPECT_EQ(doc["inExchange"], false);
  EXPECT_EQ(doc["waitingSettings"], nlohmann::json::array());
  EXPECT_EQ(nlohmann::json::parse(FormatJson(census, false))["inExchange"], true);
}

// Settings changed since they were read say which start they wait for, in the table and in JSON.
TEST(CtlStatusTable, ChangedSettingsSayWhichStartTheyWaitFor) {
  // NetworkStart holds settings that wait for the network manager's next start and ServiceStart
  // those that wait for the service to start again; each non-empty list gives its own line, the
  // network one first, several names are joined with commas and a final "and", and the verb turns
  // plural.
  const struct {
    WaitingSettings waiting;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, {}},
      {{{"MQTT_BROKER"}, {}},
       {"Settings:         MQTT_BROKER has changed; it takes effect at the network manager's next start"}},
      {{{"MQTT_BROKER"}, {"METRICS_LISTEN"}},
       {"Settings:         MQTT_BROKER has changed; it takes effect at the network manager's next start",
        "Settings:         METRICS_LISTEN has changed; it takes effect when the service is started again"}},
      {{{"ALLOWED_PEERS", "MQTT_BROKER", "SITE_NAME"}, {"HistoryFile"}},
       {"Settings:         ALLOWED_PEERS, MQTT_BROKER and SITE_NAME have changed; they take effect at the "
        "network manager's next start",
        "Settings:         HistoryFile has changed; it takes effect when the service is started again"}},
  };
  for (const auto& c : cases) {
    // The three {} arguments stand for no caps, no site link and no keyring, so only the waiting
    // settings are added.
    const std::string table = FormatTable(SampleCensus(), {}, {}, c.waiting);
    std::vector<std::string> lines;
    // Each found "Settings:" is cut up to its own line break; searching again from at + 1 moves
    // past the line just taken.
    for (size_t at = table.find("Settings:"); at != std::string::npos; at = table.find("Settings:", at + 1))
      lines.push_back(table.substr(at, table.find('\n', at) - at));
    EXPECT_EQ(lines, c.lines);
    nlohmann::json doc = nlohmann::json::parse(FormatJson(SampleCensus(), false, {}, {}, c.waiting));
    // JSON gives one entry per name, network ones first, tagged "network", and service ones last,
    // tagged "service".
    ASSERT_EQ(doc["waitingSettings"].size(), c.waiting.NetworkStart.size() + c.waiting.ServiceStart.size());
    if (!c.waiting.NetworkStart.empty()) {
      EXPECT_EQ(doc["waitingSettings"][0]["name"], c.waiting.NetworkStart[0]);
      EXPECT_EQ(doc["waitingSettings"][0]["takesEffectAt"], "network");
    }
    if (!c.waiting.ServiceStart.empty()) {
      EXPECT_EQ(doc["waitingSettings"].back()["name"], c.waiting.ServiceStart.back());
      EXPECT_EQ(doc["waitingSettings"].back()["takesEffectAt"], "service");
    }
  }
}

// The caps line names every cap, also of applications that run nowhere; a cap at exactly the count
// is no overdraft, and a removed cap shows nothing.
TEST(CtlStatusTable, CapsAreListedAndOnlyACountAboveItsCapIsMarked) {
  CensusSnapshot census = SampleCensus();
  // The cap entry "CALC" applies to "Calc", so names match without regard to case; the cap of 3
  // equals Calc's count of 3 and gets no "!"; the entry with no cap shows nothing and is left out
  // of the Caps line; "Draw\x1b" with cap 0 is listed, escaped, though nothing of it runs;
  // "refuse" is the word printed for what a start at the cap meets.
  CensusLimits limits{"refuse", {{"CALC", 3, false, 2, 0, 0}, {"Spreadsheet Pro", std::nullopt, false, 0, 1, 8},
                                 {"Draw\x1b", 0, false, 0, 0, 0}}};
  const std::string table = FormatTable(census, limits);
  EXPECT_EQ(table.substr(table.find("APPLICATION")),
            "APPLICATION      MACHINE    INSTANCES     CAP\n"
            "Calc             10.77.5.1          2\n"
            "Calc             10.77.5.2          1\n"
            "Calc             total              3       3\n"
            "Spreadsheet Pro  total              4\n"
            "Caps: CALC 3, Draw\\x1b 0 (a start at the cap: refuse; ! marks a count above its cap)\n");
  // Slicing at the length of the table without caps shows that, with an empty census, the caps add
  // only the Caps line.
  EXPECT_EQ(FormatTable(CensusSnapshot{}, limits).substr(FormatTable(CensusSnapshot{}).size()),
            "Caps: CALC 3, Draw\\x1b 0 (a start at the cap: refuse; ! marks a count above its cap)\n");
}

// A stopped manager keeps the countdown it had; the window's TIM label, like the table, shows 0.
TEST(CtlStatusTable, AStoppedManagersLastCountdownIsNotShown) {
  CensusSnapshot census = SampleCensus();
  // RequestCountdown keeps its 37 here, yet a stopped manager shows TIM=0.
  census.Running = false;
  census.Counters = {};
  const std::string table = FormatTable(census);
  EXPECT_NE(table.find("Network manager:  stopped\n"
                       "Sent:             REQ=0  RES=0  INF=0  TIM=0\n"),
            std::string::npos)
      << table;
  // JSON counters are seven strings, the countdown fourth, and all are "0" for a stopped manager.
  EXPECT_EQ(nlohmann::json::parse(FormatJson(census, false))["counters"],
            nlohmann::json::parse(R"(["0", "0", "0", "0", "0", "0", "0"])"));
}

TEST(CtlStatusTable, ShowsControlBytesAndInvalidUtf8FromTheNetworkEscaped) {
  CensusSnapshot census;
  census.LocalAddress = "10.77.5.1";
  // Application names come from the network; the checks below prove that no escape or bell byte
  // reaches the output.
  census.Applications = {{"\x1b]0;owned\x07\x1b[2J", 1, {{"10.77.5.9", 1}}},
                         {"Caf\xc3\xa9 \xff\xc2\x9b\\x41", 2, {}}};
  std::string table = FormatTable(census);
  EXPECT_EQ(table.find('\x1b'), std::string::npos);
  EXPECT_EQ(table.find('\x07'), std::string::npos);
  // Widths count the escaped text: the first name becomes 23 characters (4 + 8 + 4 + 4 + 3), so
  // the column is 23 plus two spaces; the second is 5 + 4 + 6 + 5 = 20 characters and is padded
  // with five spaces to the same 25.
  EXPECT_EQ(table.substr(table.find("APPLICATION")),
            "APPLICATION              MACHINE    INSTANCES\n"
            "\\x1b]0;owned\\x07\\x1b[2J  10.77.5.9          1\n"
            "\\x1b]0;owned\\x07\\x1b[2J  total              1\n"
            // UTF-8 stays, one column a character; a lone 0xff and the C1 control CSI are escaped.
            "Caf\xc3\xa9 \\xff\\u009b\\\\x41     total              2\n");
}

// A raw input to TerminalSafe and the text it must turn into.
struct SafeCase {
  const char* raw;
  const char* shown;
};

TEST(CtlTerminalText, EscapesExactlyTheControlsTheInvalidBytesAndTheBackslash) {
  const SafeCase cases[] = {
      {"Calc", "Calc"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7f"},
      {"nul", "nul"},
      {"\xc2\x80\xc2\x9f\xc2\xa0", "\\u0080\\u009f\xc2\xa0"},  // C1 controls; a no-break space stays
      {"\xe2\x82\xac\xf0\x9f\x98\x80", "\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // beyond U+10FFFF
      {"\xe2\x82", "\\xe2\\x82"},                    // cut short
      {"back\\slash", "back\\\\slash"},
  };
  for (const SafeCase& c : cases) EXPECT_EQ(TerminalSafe(c.raw), c.shown) << c.raw;
  // The length 3 must be given, since a std::string built from a char pointer alone stops at the
  // NUL byte.
  EXPECT_EQ(TerminalSafe(std::string("a\0b", 3)), "a\\x00b");
  // Columns count characters, not bytes: "Café " counts 5, and the four-byte character after it
  // counts 1, giving 6.
  EXPECT_EQ(TerminalColumns("Caf\xc3\xa9 \xf0\x9f\x98\x80"), 6u);
}

TEST(CtlStatusJson, CarriesEveryFieldInCensusOrder) {
  // The JSON carries the counters as seven strings, with the countdown of 37 put fourth, between
  // the sent and the received figures.
  nlohmann::json doc = nlohmann::json::parse(FormatJson(SampleCensus(), true));
  EXPECT_EQ(doc["localAddress"], "10.77.5.1");
  EXPECT_EQ(doc["running"], true);
  EXPECT_EQ(doc["requestCountdown"], 37);
  // The window's seven figures as text, the countdown fourth: the form of the first releases.
  EXPECT_EQ(doc["counters"], nlohmann::json::parse(R"(["2", "3", "4", "37", "3", "7", "2"])"));
  // Applications keep census order, each machine keeps its address and count, and an application
  // with no machines gets an empty array rather than no key.
  ASSERT_EQ(doc["applications"].size(), 2u);
  EXPECT_EQ(doc["applications"][0]["name"], "Calc");
  EXPECT_EQ(doc["applications"][0]["netCount"], 3);
  EXPECT_EQ(doc["applications"][0]["machines"][1]["ipAddress"], "10.77.5.2");
  EXPECT_EQ(doc["applications"][0]["machines"][1]["appCount"], 1);
  EXPECT_TRUE(doc["applications"][1]["machines"].empty());
}

// Other sites' machines stand in the census as "site/address".
CensusSnapshot TwoSiteCensus() {
  // The remote machine has the same address as a local one and is told apart only by its "B/"
  // prefix; netCount 6 is 2 + 1 + 3.
  CensusSnapshot census = SampleCensus();
  census.Applications[0] = {"Calc", 6, {{"10.77.5.1", 2}, {"10.77.5.2", 1}, {"B/10.77.5.1", 3}}};
  return census;
}

TEST(CtlStatusTable, ShowsTheSiteOfEveryMachineWhenOtherSitesAreInTheCensus) {
  // Once any machine carries a site, the header becomes "MACHINE @SITE", machines without a prefix
  // show "@here", a prefixed one shows "@" and its site, and the column widens to fit.
  const std::string table = FormatTable(TwoSiteCensus());
  EXPECT_NE(table.find("APPLICATION      MACHINE @SITE    INSTANCES\n"
                       "Calc             10.77.5.1 @here          2\n"
                       "Calc             10.77.5.2 @here          1\n"
                       "Calc             10.77.5.1 @B             3\n"
                       "Calc             total                    6\n"),
            std::string::npos)
      << table;
}

TEST(CtlStatusJson, AMachineOfAnotherSiteCarriesItsSiteApart) {
  nlohmann::json doc = nlohmann::json::parse(FormatJson(TwoSiteCensus(), false));
  const nlohmann::json& machines = doc["applications"][0]["machines"];
  EXPECT_EQ(machines[0], nlohmann::json::parse(R"({"ipAddress": "10.77.5.1", "appCount": 2})"));
  EXPECT_EQ(machines[2], nlohmann::json::parse(R"({"ipAddress": "10.77.5.1", "site": "B", "appCount": 3})"));
}

// The link to the broker of the census across sites, as the "Sites:" line tells it.
SiteLinkState Link(std::string state, std::string error, int64_t stateMs, int64_t retryMs, uint32_t machines,
                   uint32_t stale, int64_t staleMs) {
  // Fields in order: state, site, broker, error, milliseconds in the state, milliseconds to the
  // next retry, remote machines, stale machines and milliseconds they are still kept; site and
  // broker stay fixed here, so the cases differ only in the rest.
  return {std::move(state), "A",     "broker-a.example.com:8883",
          std::move(error), stateMs, retryMs,
          machines,         stale,   staleMs};
}

// Time spent in a state is rounded down (125000 ms is 2 min, 400 ms is 0 s), and time still to
// come is rounded up (7100 ms is 8 s, 1500 ms is 2 s, 500 ms is 1 s); the error shows in
// parentheses while waiting, after "last attempt:" while connecting, and not at all while
// connected; "kept for" appears only while stale milliseconds remain; "stopped" shows no machines,
// and an empty site or broker shows "-".
TEST(CtlStatusTable, TheSitesLineTellsTheLinksStateAndItsRemoteMachines) {
  struct Case {
    SiteLinkState link;
    const char* shown;
  } cases[] = {
      {Link("connected", "", 125'000, 0, 3, 0, 0),
       "site A, broker broker-a.example.com:8883, connected for 2 min; 3 remote machines, none stale"},
      {Link("connected", "", 400, 0, 0, 0, 0),
       "site A, broker broker-a.example.com:8883, connected for 0 s; no remote machines"},
      // Just after a reconnect: what the broker has not told of again goes when the resync ends.
      {Link("connected", "Connection refused", 1'000, 0, 3, 2, 1'500),
       "site A, broker broker-a.example.com:8883, connected for 1 s; 3 remote machines, 2 of them stale, "
       "kept for "
       "2 s more"},
      {Link("waiting", "Connection refused", 3'000, 7'100, 3, 3, 41'200),
       "site A, broker broker-a.example.com:8883, waiting to reconnect in 8 s (Connection refused); 3 remote "
       "machines, all stale, kept for 42 s more"},
      {Link("waiting", "the broker closed the connection", 90'000, 30'000, 1, 1, 0),
       "site A, broker broker-a.example.com:8883, waiting to reconnect in 30 s (the broker closed the "
       "connection); "
       "1 remote machine, stale"},
      // The grace time is over: the stale machines have gone.
      {Link("waiting", "Connection refused", 1'000, 500, 0, 0, 0),
       "site A, broker broker-a.example.com:8883, waiting to reconnect in 1 s (Connection refused); no "
       "remote "
       "machines"},
      {Link("connecting", "", 10, 0, 0, 0, 0),
       "site A, broker broker-a.example.com:8883, connecting; no remote machines"},
      {Link("connecting", "Connection refused", 10, 0, 2, 2, 20'000),
       "site A, broker broker-a.example.com:8883, connecting (last attempt: Connection refused); 2 remote "
       "machines, "
       "all stale, kept for 20 s more"},
      {Link("stopped", "", 7'200'000, 0, 0, 0, 0), "site A, broker broker-a.example.com:8883, stopped"},
      {{"misconfigured", "", "", "SITE_NAME is not set; it is needed with MQTT_BROKER", 0, 0, 0, 0, 0},
       "site -, broker -, not started: SITE_NAME is not set; it is needed with MQTT_BROKER"},
      {Link("connected", "", 3 * 3600'000 + 5, 0, 0, 0, 0),
       "site A, broker broker-a.example.com:8883, connected for 3 h; no remote machines"},
      {Link("connected", "", 50LL * 86400'000, 0, 0, 0, 0),
       "site A, broker broker-a.example.com:8883, connected for 50 days; no remote machines"},
      // What comes from the registry file or the broker is shown escaped.
      {{"waiting", "A\x1b[2J", "b\x07:1883", "TLS: bad\x1b]0;x\x07", 0, 2'000, 0, 0, 0},
       "site A\\x1b[2J, broker b\\x07:1883, waiting to reconnect in 2 s (TLS: bad\\x1b]0;x\\x07); no remote "
       "machines"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SitesText(c.link), c.shown) << c.link.State << " " << c.link.StateMilliseconds;
}

TEST(CtlStatusTable, TheSitesLineStandsUnderTheNetworkManagerOnlyWhenALinkIsSet) {
  // The Sites line comes right after the Network manager line and before Sent.
  const SiteLinkState link = Link("connected", "", 5'000, 0, 3, 0, 0);
  const std::string table = FormatTable(SampleCensus(), {}, link);
  EXPECT_EQ(table.substr(0, table.find("Sent:")),
            "Local address:    10.77.5.1\n"
            "Network manager:  running, next request in 37 s\n"
            "Sites:            site A, broker broker-a.example.com:8883, connected for 5 s; 3 remote "
            "machines, none "
            "stale\n");
  // Without a link, whatever else the state holds, the table is the one of a service without sites.
  SiteLinkState off = link;
  off.State.clear();
  // Only State decides whether a link is shown: cleared, with every other field still set, both
  // table and JSON match the output without a link argument.
  EXPECT_EQ(FormatTable(SampleCensus(), {}, off), FormatTable(SampleCensus()));
  EXPECT_EQ(FormatJson(SampleCensus(), true, {}, off), FormatJson(SampleCensus(), true));
  EXPECT_EQ(table.substr(table.find("Sent:")),
            FormatTable(SampleCensus()).substr(FormatTable(SampleCensus()).find("Sent:")));
}

TEST(CtlStatusJson, CarriesTheLinksStateLastOnlyWhenALinkIsSet) {
  const std::string waiting = FormatJson(SampleCensus(), false, {},
                                         Link("waiting", "Connection refused", 3'000, 7'100, 3, 3, 41'200));
  // ordered_json keeps key order, so back() is the last key, "sites"; milliseconds become
  // fractional seconds, so 3000 is 3.0, 7100 is 7.1 and 41200 is 41.2.
  nlohmann::ordered_json doc = nlohmann::ordered_json::parse(waiting);
  EXPECT_EQ(doc.back(), nlohmann::ordered_json::parse(R"({"site": "A", "broker": "broker-a.example.com:8883",
      "state": "waiting", "stateSeconds": 3.0, "retryInSeconds": 7.1, "error": "Connection refused",
      "remoteMachines": 3, "staleMachines": 3, "staleForSeconds": 41.2})"));
  // Everything before it is as without a link.
  doc.erase("sites");
  // After "sites" is erased, the compact dump plus a line break must equal the output without a
  // link byte for byte, so the one-line form uses the same spacing and key order as that dump.
  EXPECT_EQ(doc.dump() + "\n", FormatJson(SampleCensus(), false));

  // While connected, retryInSeconds, error and staleForSeconds are present as null rather than
  // missing, and stateSeconds keeps the half second of 2500 ms.
  nlohmann::json connected = nlohmann::json::parse(
      FormatJson(SampleCensus(), false, {}, Link("connected", "", 2'500, 0, 3, 0, 0)))["sites"];
  EXPECT_TRUE(connected["retryInSeconds"].is_null());
  EXPECT_TRUE(connected["error"].is_null());
  EXPECT_TRUE(connected["staleForSeconds"].is_null());
  EXPECT_EQ(connected["stateSeconds"], 2.5);
  EXPECT_FALSE(nlohmann::json::parse(FormatJson(SampleCensus(), false)).contains("sites"));
}

// The seal of the LAN, as the "LAN keyring:" lines and the JSON's "keyring" tell it.
LanKeyringState SampleKeyring() {
  // The sealing key's id is that of the first listed key; the second key has an empty label, and
  // the dropped counts are given in the order the table prints them.
  LanKeyringState ring;
  ring.Mode = "sealed";
  ring.File = "/etc/vendrake/lan.keys";
  ring.SealingKey = "3f2a9c10";
  ring.Keys = {{"3f2a9c10", "spring-2027", 1204}, {"0be71d55", "", 12}};
  ring.Dropped = {{"unsealed", 3}, {"unknownKey", 0}, {"unopened", 0}, {"wrongSender", 1},
                  {"replayed", 2}, {"stale", 0},      {"later", 5}};
  return ring;
}

TEST(CtlStatusTable, TheKeyringLinesTellWhichKeySealsWhatEachOpenedAndWhatWasDropped) {
  LanKeyringState ring = SampleKeyring();
  std::string table = FormatTable(SampleCensus(), {}, {}, ring);
  // Later lines are indented to the value column of 18; a key without a label shows no
  // parentheses; each dropped count is printed under a phrase of its own, zero counts included.
  EXPECT_EQ(table.substr(0, table.find("Sent:")),
            "Local address:    10.77.5.1\n"
            "Network manager:  running, next request in 37 s\n"
            "LAN keyring:      sealed, /etc/vendrake/lan.keys; key 3f2a9c10 (spring-2027) seals\n"
            "                  keys: 3f2a9c10 (spring-2027) opened 1204; 0be71d55 opened 12\n"
            "                  dropped: not sealed 3, unknown key 0, does not open 0, wrong sender 1, "
            "repeated 2, outside the window 0, later 5\n");
  // With the dropped counts cleared the line reads "dropped: none", and an error adds a "not read
  // again:" line after it, shown escaped.
  ring.Error = "LAN keyring '/etc/vendrake/lan.keys': line 2: not a key\x1b[2J";
  ring.Dropped.clear();
  EXPECT_EQ(
      KeyringText(ring).substr(KeyringText(ring).find("dropped")),
      "dropped: none\n"
      "                  not read again: LAN keyring '/etc/vendrake/lan.keys': line 2: not a key\\x1b[2J\n");
  // Without a keyring the table and the JSON are those of a service without one.
  EXPECT_EQ(FormatTable(SampleCensus(), {}, {}, LanKeyringState{}), FormatTable(SampleCensus()));
  EXPECT_EQ(FormatJson(SampleCensus(), true, {}, {}, LanKeyringState{}), FormatJson(SampleCensus(), true));
}

TEST(CtlStatusJson, CarriesTheKeyringOnlyWithOne) {
  nlohmann::ordered_json doc =
      nlohmann::ordered_json::parse(FormatJson(SampleCensus(), false, {}, {}, SampleKeyring()));
  // In JSON the keyring comes last, an empty label stays "" and a missing error is null; the
  // dropped counts form an object keyed by their short names.
  EXPECT_EQ(doc.back(), nlohmann::ordered_json::parse(R"({"mode": "sealed", "file": "/etc/vendrake/lan.keys",
      "sealingKey": "3f2a9c10", "keys": [{"id": "3f2a9c10", "label": "spring-2027", "opened": 1204},
      {"id": "0be71d55", "label": "", "opened": 12}], "dropped": {"unsealed": 3, "unknownKey": 0,
      "unopened": 0, "wrongSender": 1, "replayed": 2, "stale": 0, "later": 5}, "error": null})"));
  doc.erase("keyring");
  EXPECT_EQ(doc.dump() + "\n", FormatJson(SampleCensus(), false));
}

TEST(CtlStatusJson, OneLineFormEndsWithTheOnlyLineBreak) {
  // The one-line form holds exactly one line break, at its end.
  std::string line = FormatJson(SampleCensus(), false);
  EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(CtlStatusJson, NamesWithQuotesAndControlBytesStayValidJson) {
  CensusSnapshot census;
  // Quotes, a backslash, a tab and byte 0x01 must come back unchanged from the parsed JSON; the
  // name with byte 0xff must still leave a document that parses, but its value is not compared.
  census.Applications = {
      {"A \"quoted\"\\ name\t\x01", 1, {}}, {"caf\xc3\xa9", 1, {}}, {"bad \xff byte", 1, {}}};
  nlohmann::json doc = nlohmann::json::parse(FormatJson(census, false));
  EXPECT_EQ(doc["applications"][0]["name"], "A \"quoted\"\\ name\t\x01");
  EXPECT_EQ(doc["applications"][1]["name"], "caf\xc3\xa9");
}

TEST(CtlErrorLine, TakesTheServicesOwnWordsOutOfAnApplicationError) {
  // The service's words are what follows "Error number: ... - " up to the blank line, so the
  // calling line before it and the trail after it are dropped.
  EXPECT_EQ(ServiceWords("Vendrake->StartNetworkValidation()\r\nError number: 80040205 - Calc may run 2 instances at "
                         "a time on the network and 2 are running; try again when one has ended\r\n\r\nErrTrack: "
                         "<-.StartNetworkValidation()"),
            "Calc may run 2 instances at a time on the network and 2 are running; try again when one has ended");
  // Without a trail after it, the rest of the text is taken.
  EXPECT_EQ(ServiceWords("Error number: 80040205 - no trail"), "no trail");
  // Without an "Error number" line the whole text is kept, its line break joined into a space.
  EXPECT_EQ(ServiceWords("A plain description\r\non two lines"), "A plain description on two lines");
}

struct ErrorCase {
  Error error;
  std::string line;
};

// Errors named with the service's prefix show "error 0x" and the code as eight hex digits, padded
// as for 6, and the negative int32_t of 0x80040204 shows as unsigned; "from" and the source appear
// only when a source is set, and line breaks in the description become spaces while a trailing one
// is dropped.
TEST(CtlErrorLine, TellsNumberSourceAndDescriptionOnOneLine) {
  // A missing service gets a sentence of its own with the bus's text in parentheses; other bus
  // errors show the description and then the error name in parentheses, while the FileNotFound
  // case with the source shown prints the description alone.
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
