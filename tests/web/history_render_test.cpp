// The history page and its CSV: the same figures in both, the period only from a fixed set, and
// names from peers kept harmless in HTML and in a spreadsheet.
#include "web/history_render.h"

#include <gtest/gtest.h>

#include "web/history_view.h"

namespace vendrake::web {
namespace {

// One hour in milliseconds; every boundary and step in these checks is counted in this unit.
constexpr int64_t kHour = 3'600'000;
constexpr int64_t k2027 = 1'798'761'600'000;  // 2027-01-01T00:00:00Z

// Two hourly steps need three boundaries. Each application gives its name, its cap (none for the
// second), its peak in each step and its overdrafts in each step, in the order the expected CSV
// rows show: Editor peaks at 3 then 6 under a cap of 5, with one overdraft in the second step.
HistoryView TwoHours() {
  HistoryView view;
  view.boundaries = {k2027, k2027 + kHour, k2027 + 2 * kHour};
  view.applications = {{"Editor", 5, {3, 6}, {0, 1}},
                       {"=cmd|' /C calc'!A0,\"x\"", std::nullopt, {1, 0}, {0, 0}}};
  return view;
}

TEST(HistoryRender, TheCsvHasOneRowPerStepAndApplicationWithItsCapAndOverdrafts) {
  // Rows go step by step, and each step lists every application. A name starting with '=' gets a
  // leading apostrophe, is quoted because it holds a comma, and has its quotes doubled. An
  // application without a cap leaves that column empty, and every line ends in CRLF.
  EXPECT_EQ(RenderHistoryCsv(TwoHours()),
            "step_start,application,peak,cap,overdrafts\r\n"
            "2027-01-01T00:00:00Z,Editor,3,5,0\r\n"
            "2027-01-01T00:00:00Z,\"'=cmd|' /C calc'!A0,\"\"x\"\"\",1,,0\r\n"
            "2027-01-01T01:00:00Z,Editor,6,5,1\r\n"
            "2027-01-01T01:00:00Z,\"'=cmd|' /C calc'!A0,\"\"x\"\"\",0,,0\r\n");
}

TEST(HistoryRender, ThePageHasTheSameFiguresAsATableWithTheCapsForTheChart) {
  std::string page = RenderHistoryPage(TwoHours(), "9.9");
  EXPECT_NE(page.find("<th scope=\"col\" data-cap=\"5\">Editor (cap 5)</th>"), std::string::npos) << page;
  // In the second step Editor's peak of 6 is above its cap of 5, so its cell is marked "over" and
  // carries the overdraft count of 1. The other application's cell stays plain.
  EXPECT_NE(page.find("<time datetime=\"2027-01-01T01:00:00Z\">01-01 01:00</time></th><td class=\"over\" "
                      "data-overdrafts=\"1\">6 (overdraft)</td><td>0</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("href=\"/history.csv?period=day\""), std::string::npos);
  EXPECT_NE(page.find("<script src=\"/chart.js\" defer></script>"), std::string::npos);
  // The name's quotes only ever appear as escaped text, so the literal "x" in quotes must not
  // occur anywhere in the page.
  EXPECT_EQ(page.find("\"x\""), std::string::npos) << "a name's quotes are escaped";
}

TEST(HistoryRender, AServiceWithoutHistorySaysSo) {
  HistoryView view;
  view.fault = "This service keeps no usage history <none>.";
  std::string page = RenderHistoryPage(view, "9.9");
  EXPECT_NE(page.find("<p id=\"history-fault\">This service keeps no usage history &lt;none&gt;.</p>"),
            std::string::npos);
  EXPECT_EQ(page.find("<table"), std::string::npos);
}

TEST(HistoryRender, ThePeriodIsOneOfItsNamesOrTheDay) {
  struct Case {
    const char* query;
    const char* period;
  } cases[] = {{"", "day"},
               {"period=week", "week"},
               {"x=1&period=month", "month"},
               {"period=month&x=1", "month"},
               {"period=year", "day"},
               {"period=weekly", "day"},
               {"period=../../etc", "day"},
               {"period=%77eek", "day"}};
  // Only the exact names day, week and month are accepted, wherever the parameter stands among
  // others. An unknown name, a longer one, a path or a percent-encoded form all fall back to day.
  for (const Case& c : cases) EXPECT_EQ(PeriodOf(c.query), c.period) << c.query;
}

TEST(HistoryRender, APeriodEndsWithTheCurrentStepInUtc) {
  // With now at 01:30, the current step ends at 02:00. A day is then 24 hourly steps back from
  // that end, which makes 25 boundaries.
  const int64_t now = k2027 + 90 * 60'000;  // 01:30
  std::vector<int64_t> day = PeriodBoundaries("day", now);
  ASSERT_EQ(day.size(), 25u);
  EXPECT_EQ(day.back(), k2027 + 2 * kHour);
  EXPECT_EQ(day.front(), k2027 + 2 * kHour - 24 * kHour);
  std::vector<int64_t> month = PeriodBoundaries("month", now);
  // A month is 30 daily steps ending at the next midnight, so 31 boundaries. A week is 7 × 24
  // hourly steps, so 169 boundaries.
  ASSERT_EQ(month.size(), 31u);
  EXPECT_EQ(month.back(), k2027 + 24 * kHour);
  EXPECT_EQ(PeriodBoundaries("week", now).size(), 7u * 24 + 1);
}

}  // namespace
}  // namespace vendrake::web
