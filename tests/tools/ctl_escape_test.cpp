// Every text that vendrakectl prints from the LAN, a site, a user or the service passes through
// the same escapes as the status table: a hostile byte in any field never reaches the terminal.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ctl/error_text.h"
#include "ctl/report_format.h"
#include "ctl/status_format.h"
#include "ctl/terminal_text.h"

namespace vendrake::ctl {
namespace {

// 2025-01-06T00:00:00Z.
constexpr int64_t kT = 1736121600000;
constexpr int64_t kH = 3600 * 1000;

// Where the bytes that a terminal obeys sit in out: the offset of the first raw control
// character (C0 other than the line break, DEL, a C1 control in UTF-8 or a lone C1 byte), or
// npos.
size_t FirstRawControl(const std::string& out) {
  for (size_t i = 0; i < out.size(); ++i) {
    const auto b = static_cast<unsigned char>(out[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) return i;
    if (b == 0xC2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) < 0xA0 &&
        static_cast<unsigned char>(out[i + 1]) >= 0x80)
      return i;
    // A byte 0x80 to 0x9F that does not continue a sequence is a C1 control to an 8-bit terminal.
    if (b >= 0x80 && b <= 0x9F && (i == 0 || static_cast<unsigned char>(out[i - 1]) < 0xC2)) return i;
  }
  return std::string::npos;
}

// A printed form of one field: the text that goes to the terminal with `hostile` in that field.
struct Printed {
  const char* field;
  std::function<std::string(const std::string& hostile)> print;
  bool escapedAsTheTable;        // the table's escapes (not JSON's \u) must show the bytes
  bool foldsLineBreaks = false;  // an error line: a line break in its text becomes a blank
};

HistoryReport ReportWith(const std::string& name) {
  HistoryReport r;
  r.Boundaries = {kT, kT + kH};
  r.Steps = {{name, 0, 3, 1.5, kH, kH}};
  r.Caps = {{name, 2}};
  r.Overdrafts = {{name, 2, kT, kT + 60'000, 3}};
  return r;
}

ReportView ViewOf(HistoryReport report) {
  ReportView view;
  view.report = std::move(report);
  view.step = ReportStep::kHour;
  view.nowMs = kT + kH;
  return view;
}

HistoryInstance InstanceWith(const std::string& app, const std::string& user, const std::string& command) {
  return {app, 1, 1001, user, 4242, command, kT, 0, ""};
}

CensusSnapshot CensusWith(const std::string& name, const std::string& address) {
  CensusSnapshot census;
  census.Applications = {{name, 1, {{address, 1}}}};
  census.LocalAddress = address;
  return census;
}

const std::vector<Printed>& Printers() {
  static const std::vector<Printed> printers = {
      {"report table: application, cap, overdraft",
       [](const std::string& h) { return FormatReportTable(ViewOf(ReportWith(h))); }, true},
      {"report CSV: application", [](const std::string& h) { return FormatReportCsv(ViewOf(ReportWith(h))); },
       true},
      {"report JSON: application",
       [](const std::string& h) { return FormatReportJson(ViewOf(ReportWith(h))); }, false},
      {"who table: application",
       [](const std::string& h) { return FormatWhoTable({InstanceWith(h, "ann", "ed")}, kT); }, true},
      {"who table: user",
       [](const std::string& h) { return FormatWhoTable({InstanceWith("Ed", h, "ed")}, kT); }, true},
      {"who table: command",
       [](const std::string& h) { return FormatWhoTable({InstanceWith("Ed", "ann", h)}, kT); }, true},
      {"who JSON: every text",
       [](const std::string& h) { return FormatWhoJson({InstanceWith(h, h, h)}, kT); }, false},
      {"status and watch table: application, machine, local address",
       [](const std::string& h) { return FormatTable(CensusWith(h, h)); }, true},
      {"status and watch JSON: application, machine",
       [](const std::string& h) { return FormatJson(CensusWith(h, h), false); }, false},
      {"error of the service: source and description",
       [](const std::string& h) {
         return DescribeError(Error("com.orvane.Vendrake.Error.E00000005", 5, h, h));
       },
       true, true},
      {"error of the bus: name and description",
       [](const std::string& h) { return DescribeError(Error(h, 0, "", h)); }, true},
      {"metrics on a terminal: label values",
       [](const std::string& h) {
         return TerminalSafeLines(
             "# TYPE vendrake_local_instances gauge\nvendrake_local_instances{application=\"" + h +
             "\"} 1\n");
       },
       true},
      {"start refused: the service's words",
       [](const std::string& h) { return ServiceWords("Error number: 80040205 - " + h + "\r\nErrTrack: x"); },
       true, true},
  };
  return printers;
}

struct Hostile {
  std::string bytes;
  std::string shownAs;  // how the table shows it
};

const Hostile kHostile[] = {
    {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},  // retitles the window
    {"a\x1b[2Jb", "a\\x1b[2Jb"},                 // clears the screen
    {"\xc2\x9b"
     "31m",
     "\\u009b31m"},  // CSI as a C1 control in UTF-8
    {"\x9b"
     "31m",
     "\\x9b31m"},                     // CSI as an 8-bit byte
    {"x\x7fy", "x\\x7fy"},            // DEL
    {"line\rover", "line\\x0dover"},  // a carriage return that would overwrite the line
    {"tab\there", "tab\\x09here"},
};

TEST(CtlEscapes, NoFieldPrintsARawControlByte) {
  for (const Printed& p : Printers()) {
    for (const Hostile& h : kHostile) {
      const std::string out = p.print(h.bytes);
      size_t at = FirstRawControl(out);
      EXPECT_EQ(at, std::string::npos)
          << p.field << " with " << TerminalSafe(h.bytes) << " prints a raw byte in " << TerminalSafe(out);
      const bool folded = p.foldsLineBreaks && h.bytes.find_first_of("\r\n") != std::string::npos;
      if (p.escapedAsTheTable && !folded) {
        EXPECT_NE(out.find(h.shownAs), std::string::npos)
            << p.field << " does not show " << h.shownAs << " in " << TerminalSafe(out);
      }
    }
  }
}

TEST(CtlEscapes, JsonMeansTheSameTextWithDelAndC1Escaped) {
  const std::string name = "a\x7f\xc2\x9b\xc2\xa0z";  // a no-break space is no control and stays
  const std::string json = FormatWhoJson({InstanceWith(name, "ann", name)}, kT);
  EXPECT_NE(json.find("a\\u007f\\u009b\xc2\xa0z"), std::string::npos) << json;
  nlohmann::json doc = nlohmann::json::parse(json);
  EXPECT_EQ(doc[0]["application"], name);
  EXPECT_EQ(doc[0]["command"], name);
  nlohmann::json status = nlohmann::json::parse(FormatJson(CensusWith(name, "10.0.0.1"), true));
  EXPECT_EQ(status["applications"][0]["name"], name);
}

// CSV follows RFC 4180: a field with a comma, a quote or (before escaping) a line break is quoted
// and its quotes doubled; the control bytes inside are escaped as in the table, so that a program
// reading lines never sees a record split.
TEST(CtlEscapes, CsvFieldsAreQuotedAsRfc4180SaysAndCarryNoLineBreak) {
  struct Case {
    std::string name;
    std::string field;
  };
  const Case cases[] = {
      {"Calc", "Calc"},
      {"Calc, Pro", "\"Calc, Pro\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "two\\x0d\\x0alines"},
      {"a,\nb", "\"a,\\x0ab\""},
      {"back\\slash", "back\\\\slash"},
  };
  for (const Case& c : cases) {
    const std::string csv = FormatReportCsv(ViewOf(ReportWith(c.name)));
    const size_t header = csv.find('\n') + 1;
    EXPECT_EQ(csv.substr(header, c.field.size() + 1), c.field + ",") << csv;
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2) << csv;
  }
}

TEST(CtlEscapes, WhoColumnsStayAlignedAndFieldsOfOtherUsersShowAsDashes) {
  const char* tz = getenv("TZ");
  const std::optional<std::string> saved = tz ? std::optional<std::string>(tz) : std::nullopt;
  setenv("TZ", "UTC", 1);
  tzset();
  std::vector<HistoryInstance> running = {InstanceWith("\x1b"
                                                       "E",
                                                       "ann", "ed a.txt"),
                                          {"Calc", 0, 1002, "bob", 0, "", kT, 0, ""}};
  EXPECT_EQ(FormatWhoTable(running, kT + 60'000),
            "APPLICATION  HANDLE  USER     UID      PID  SINCE                  FOR  COMMAND\n"
            "\\x1bE             1  ann     1001     4242  2025-01-06 00:00    1m 00s  ed a.txt\n"
            "Calc              -  bob     1002        -  2025-01-06 00:00    1m 00s\n");
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace vendrake::ctl
