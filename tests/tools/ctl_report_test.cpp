// vendrakectl report and who without a service: the command line, the period and its steps in
// local time, the table, CSV and JSON, and the chart.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "ctl/options.h"
#include "ctl/report_chart.h"
#include "ctl/report_format.h"
#include "ctl/report_period.h"

namespace vendrake::ctl {
namespace {

using Args = std::vector<std::string>;

// Berlin: an offset of +01:00 in winter and +02:00 in summer, so days of 23 and 25 hours.
class BerlinTime : public ::testing::Test {
 protected:
  // tzset makes the C library read TZ again, so every local-time conversion after it uses Berlin.
  void SetUp() override {
    const char* tz = getenv("TZ");
    // A nullopt records that TZ was unset, so TearDown unsets it rather than setting it to an
    // empty string.
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_;
};

// 2025-01-06T00:00:00Z, a Monday.
constexpr int64_t kMonday = 1736121600000;
// kD is 24 hours of UTC; the local day around a change of summer time is kH shorter or longer.
constexpr int64_t kH = 3600 * 1000;
constexpr int64_t kD = 24 * kH;

// Both "--opt value" and "--opt=value" are accepted, and a repeated --app adds another name.
TEST(CtlReportOptions, ReportAndWhoOptionsAreReadAsMeant) {
  Options o = ParseOptions({"report", "--since", "-7d", "--until=now", "--by", "week", "--app", "Editor", "--app=Calc",
                            "--local", "--csv"});
  EXPECT_EQ(o.command, Command::kReport);
  EXPECT_EQ(o.since, "-7d");
  EXPECT_EQ(o.until, "now");
  EXPECT_EQ(o.step, ReportStep::kWeek);
  // Applications are kept in the order they were given.
  EXPECT_EQ(o.apps, (Args{"Editor", "Calc"}));
  EXPECT_TRUE(o.local);
  EXPECT_EQ(o.format, OutputFormat::kCsv);
  EXPECT_EQ(ParseOptions({"report", "--json"}).format, OutputFormat::kJson);
  // An upper-case .PNG is accepted, so the check on the extension ignores case.
  EXPECT_EQ(ParseOptions({"report", "--chart", "use.PNG"}).chart, "use.PNG");
  // Without --by the step is a day.
  EXPECT_EQ(ParseOptions({"report"}).step, ReportStep::kDay);
  EXPECT_EQ(ParseOptions({"report", "--by=minute"}).step, ReportStep::kMinute);
  EXPECT_EQ(ParseOptions({"who", "--json"}).format, OutputFormat::kJson);
  EXPECT_EQ(ParseOptions({"who"}).command, Command::kWho);
}

TEST(CtlReportOptions, MistakesAreUsageErrorsThatSayWhat) {
  const std::pair<Args, std::string> cases[] = {
      {{"report", "--by", "year"}, "--by takes minute, hour, day, week or month, not 'year'"},
      {{"report", "--chart", "use.jpg"}, "--chart needs a FILE ending in .svg or .png"},
      {{"report", "--csv", "--json"}, "--csv and --json go one at a time"},
      {{"report", "--chart", "a.svg", "--csv"}, "--chart draws a file; it goes without --csv and --json"},
      {{"report", "--since"}, "--since needs WHEN"},
      {{"status", "--csv"}, "--csv goes with report only"},
      {{"who", "--local"}, "--local goes with report only"},
      {{"status", "--by", "day"}, "--by goes with report only"},
      {{"report", "extra"}, "report: unexpected argument 'extra'"},
  };
  for (const auto& [args, message] : cases) {
    try {
      ParseOptions(args);
      // This line is reached only if ParseOptions returned; every case has at least two arguments,
      // so args[1] exists.
      ADD_FAILURE() << "no error for " << args[0] << " " << args[1];
    } catch (const UsageError& e) {
      // The message has to match exactly.
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST_F(BerlinTime, TimesAreReadInIsoFormsRelativeFormsAndLocalTime) {
  // 10:00:01.234 UTC, at +01:00.
  const int64_t now = kMonday + 10 * kH + 1234;  // 11:00:01.234 in Berlin
  // Berlin's midnight on 2025-01-06 is 23:00 UTC the day before, so today is kMonday - kH; times
  // without an offset are local, July 1 at 12:00 at +02:00 is 10:00 UTC, and 14:30+05:30 is 09:00
  // UTC.
  const std::pair<const char*, int64_t> cases[] = {
      {"now", now},
      {"today", kMonday - kH},
      {"yesterday", kMonday - kD - kH},
      {"-90s", now - 90 * 1000},
      {"-15m", now - 15 * 60 * 1000},
      {"-12h", now - 12 * kH},
      {"-7d", now - 7 * kD},
      {"-2w", now - 14 * kD},
      {"2025-01-06", kMonday - kH},
      {"2025-07-01T12:00", kMonday + 176 * kD + 10 * kH},  // summer time: +02:00
      {"2025-01-06 14:30:15", kMonday + 13 * kH + 30 * 60 * 1000 + 15000},
      {"2025-01-06T14:30Z", kMonday + 14 * kH + 30 * 60 * 1000},
      {"2025-01-06T14:30+05:30", kMonday + 9 * kH},
      {"2025-01-06T14:30-0100", kMonday + 15 * kH + 30 * 60 * 1000},
  };
  // Streaming the text makes each failure name the input that caused it.
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseWhen(text, now), want) << text;
  // Rejected inputs include a relative time without its minus sign, an unknown unit, a missing
  // number, month 13, hour 25, a one-digit offset, slashes, a time that is not numeric, and a word
  // other than now, today or yesterday.
  for (const char* bad : {"", "7d", "-7x", "-d", "2025-13-01", "2025-01-06T25:00", "2025-01-06T14:30+5", "2025/01/06",
                          "2025-01-06Tnoon", "tomorrow"}) {
    EXPECT_THROW(ParseWhen(bad, now), UsageError) << bad;
  }
}

TEST_F(BerlinTime, StepsAreWholeLocalHoursDaysMondaysAndMonthsAfterAPartialFirstOne) {
  // Days around the start of summer time (2025-03-30 has 23 hours), from 10:00 on the 29th.
  const int64_t mar29 = 1743202800000;  // 2025-03-29T00:00+01:00
  // After the partial first day, each boundary is a local midnight: the 31st's midnight is at
  // mar29 + 2kD - kH because the 30th has only 23 hours.
  std::vector<int64_t> days = StepBoundaries(mar29 + 10 * kH, mar29 + 3 * kD, ReportStep::kDay);
  EXPECT_EQ(days, (std::vector<int64_t>{mar29 + 10 * kH, mar29 + kD, mar29 + 2 * kD - kH, mar29 + 3 * kD - kH,
                                        mar29 + 3 * kD}));
  // Weeks begin on Monday at midnight.
  std::vector<int64_t> weeks = StepBoundaries(kMonday + 2 * kD, kMonday + 20 * kD, ReportStep::kWeek);
  EXPECT_EQ(weeks, (std::vector<int64_t>{kMonday + 2 * kD, kMonday + 7 * kD - kH, kMonday + 14 * kD - kH,
                                         kMonday + 20 * kD}));
  // Months of 31, 28 and 31 days.
  std::vector<int64_t> months = StepBoundaries(kMonday, kMonday + 100 * kD, ReportStep::kMonth);
  // From Jan 6 to about Apr 16 the boundaries are the start, Feb 1, Mar 1, Apr 1 and the end; the
  // assertion stops the test before months[3] is read if fewer come back.
  ASSERT_EQ(months.size(), 5u);
  EXPECT_EQ(months[2] - months[1], 28 * kD);
  EXPECT_EQ(months[3] - months[2], 31 * kD - kH);  // March loses the hour of summer time
  // Whole hours, the first one partial.
  std::vector<int64_t> hours = StepBoundaries(kMonday + 90 * 60 * 1000, kMonday + 4 * kH, ReportStep::kHour);
  // 01:30 UTC is 02:30 local, so the first whole hour is 03:00 local, which is kMonday + 2kH;
  // Berlin's whole-hour offset puts local hours on UTC hours.
  EXPECT_EQ(hours, (std::vector<int64_t>{kMonday + 90 * 60 * 1000, kMonday + 2 * kH, kMonday + 3 * kH, kMonday + 4 * kH}));

  // Whole minutes, the first one partial; an hour by default.
  constexpr int64_t kM = 60 * 1000;
  EXPECT_EQ(StepBoundaries(kMonday + 90 * 1000, kMonday + 3 * kM + 5000, ReportStep::kMinute),
            (std::vector<int64_t>{kMonday + 90 * 1000, kMonday + 2 * kM, kMonday + 3 * kM,
                                  kMonday + 3 * kM + 5000}));
  // For a minute step the default start is one hour before now.
  EXPECT_EQ(DefaultSince(ReportStep::kMinute, kMonday), kMonday - kH);
  // The label shows Berlin time: 00:02 UTC is 01:02.
  EXPECT_EQ(StepLabel(kMonday + 2 * kM, ReportStep::kMinute, true), "2025-01-06 01:02");

  // An empty period, where since equals until, is a usage error.
  EXPECT_THROW(StepBoundaries(kMonday, kMonday, ReportStep::kDay), UsageError);
  // Twenty years by the hour, about 175,680 steps, is refused.
  EXPECT_THROW(StepBoundaries(kMonday, kMonday + 20 * 366 * kD, ReportStep::kHour), UsageError);
}

// Three local days for Calc and Editor; no one saw the second day, and Editor's cap of 3 is
// overdrawn on the third. Each step holds the application, step index, peak, average, milliseconds
// in use and milliseconds seen.
ReportView SampleView() {
  ReportView view;
  view.step = ReportStep::kDay;
  view.nowMs = kMonday + 3 * kD;
  HistoryReport& r = view.report;
  r.Boundaries = {kMonday - kH, kMonday + kD - kH, kMonday + 2 * kD - kH, kMonday + 3 * kD - kH};
  r.Steps = {{"Calc", 0, 1, 0.5, 12 * kH, kD},
             {"Calc", 1, 0, 0, 0, 0},
             {"Calc", 2, 2, 1.25, 20 * kH, kD},
             {"Editor", 0, 3, 2.5, kD, kD},
             {"Editor", 1, 0, 0, 0, 0},
             {"Editor", 2, 4, 3.0, kD, kD}};
  // The unseen interval covers exactly the second day, which is why both of its steps show zero
  // seen.
  r.Unseen = {{kMonday + kD - kH, kMonday + 2 * kD - kH}};
  r.Caps = {{"Editor", 3}};
  // Overdrafts hold the application, cap, start, end and peak; kMonday + 2kD is 01:00 Berlin time
  // on Jan 8.
  r.Overdrafts = {{"Editor", 3, kMonday + 2 * kD, kMonday + 2 * kD + kH, 4}};
  return view;
}

TEST_F(BerlinTime, TheTableShowsEachStepAndSaysWhatWasNotSeen) {
  std::string table = FormatReportTable(SampleView());
  // A peak above the cap gets a "!", and steps with nothing seen show dashes.
  EXPECT_EQ(table,
            "Use on the network by day, 2025-01-06 00:00 to 2025-01-09 00:00 (local time)\n"
            "APPLICATION  FROM               PEAK   AVERAGE    IN USE   SEEN\n"
            "Calc         2025-01-06 Mon        1      0.50   12h 00m   100%\n"
            "Calc         2025-01-07 Tue        -         -         -     0%\n"
            "Calc         2025-01-08 Wed        2      1.25   20h 00m   100%\n"
            "Editor       2025-01-06 Mon        3      2.50    1d 00h   100%\n"
            "Editor       2025-01-07 Tue        -         -         -     0%\n"
            "Editor       2025-01-08 Wed       4!      3.00    1d 00h   100%\n"
            "Cap: Editor 3 (! marks a peak above it)\n"
            "Not seen: 2025-01-07 00:00 to 2025-01-08 00:00 (1d 00h, the service was not running)\n"
            "Overdraft: Editor above its cap of 3 from 2025-01-08 01:00 to 2025-01-08 02:00, peak 4\n");
}

// A step seen for a moment is not 0 % seen, nor one seen all but a moment 100 %.
TEST_F(BerlinTime, SeenIsRoundedNeverToNothingNorToAll) {
  // Each step lasts kD, so kD / 100 is exactly 1 %; anything seen but less than that shows "<1%",
  // and anything short of all but above 99 % shows ">99%".
  const std::pair<int64_t, std::string> cases[] = {
      {0, "0%"},           {1000, "<1%"},   {kD / 100 - 1, "<1%"},
      {kD / 100, "1%"},    {kD / 2, "50%"}, {kD - kD / 100 + 1, ">99%"},
      {kD - 1000, ">99%"}, {kD, "100%"}};
  for (const auto& [seen, want] : cases) {
    ReportView view = SampleView();
    // In-use time equals seen time, and the peak is 1 only when something was seen.
    view.report.Steps = {{"Calc", 0, seen > 0 ? 1 : 0, 1, seen, seen}};
    std::string table = FormatReportTable(view);
    // The row for Calc is picked out, and its last field is the SEEN column.
    std::string row = table.substr(table.find("Calc"));
    row = row.substr(0, row.find('\n'));
    EXPECT_EQ(row.substr(row.rfind(' ') + 1), want) << seen;
  }
}

TEST_F(BerlinTime, AReportCutToTheHistorysFirstRecordSaysSo) {
  ReportView view = SampleView();
  // 13:02 UTC, which is 14:02 in Berlin.
  view.historyBeginsMs = kMonday - kH + 14 * kH + 2 * 60 * 1000;
  std::string table = FormatReportTable(view);
  // The line just after the heading and before the column header must be exactly this sentence.
  EXPECT_EQ(table.substr(table.find('\n') + 1, table.find("APPLICATION") - table.find('\n') - 1),
            "The history begins at 2025-01-06 14:02; the report starts there.\n");
  EXPECT_EQ(nlohmann::json::parse(FormatReportJson(view))["historyBegins"], "2025-01-06T14:02:00+01:00");
  // Without historyBeginsMs, neither JSON nor the table mentions it.
  EXPECT_FALSE(nlohmann::json::parse(FormatReportJson(SampleView())).contains("historyBegins"));
  EXPECT_EQ(FormatReportTable(SampleView()).find("history begins"), std::string::npos);
}

TEST(CtlReportApplications, AnApplicationTheHistoryDoesNotNameIsSaidWithTheNamesItDoes) {
  const Args known = {"Calc", "Editor"};
  // An empty string means every given name is known.
  EXPECT_EQ(UnknownApplication({}, known), "");
  // Names are compared ignoring case.
  EXPECT_EQ(UnknownApplication({"editor", "CALC"}, known), "");
  EXPECT_EQ(UnknownApplication({"Editor", "nosuch"}, known),
            "the history names no application 'nosuch'; it names Calc, Editor");
  // A prefix does not count as a match.
  EXPECT_EQ(UnknownApplication({"Edito"}, known),
            "the history names no application 'Edito'; it names Calc, Editor");
  EXPECT_EQ(UnknownApplication({"Calc"}, {}), "the history names no application 'Calc'; it names none yet");
}

TEST_F(BerlinTime, CsvAndJsonCarryTheSameFiguresForPrograms) {
  std::string csv = FormatReportCsv(SampleView());
  // Keeps the header and the first row, up to and including the second newline.
  EXPECT_EQ(csv.substr(0, csv.find('\n', csv.find('\n') + 1) + 1),
            "application,begin,end,peak,average,in_use_seconds,seen_seconds\n"
            "Calc,2025-01-06T00:00:00+01:00,2025-01-07T00:00:00+01:00,1,0.50,43200,86400\n");
  // A step that was never seen leaves peak and average empty and counts zero seconds.
  EXPECT_NE(csv.find("Calc,2025-01-07T00:00:00+01:00,2025-01-08T00:00:00+01:00,,,0,0\n"), std::string::npos);

  nlohmann::json j = nlohmann::json::parse(FormatReportJson(SampleView()));
  EXPECT_EQ(j["scope"], "network");
  EXPECT_EQ(j["by"], "day");
  ASSERT_EQ(j["applications"].size(), 2u);
  EXPECT_EQ(j["applications"][1]["name"], "Editor");
  EXPECT_EQ(j["applications"][1]["cap"], 3);
  // Applications without a cap get null, and a step that was not seen gets a null peak.
  EXPECT_TRUE(j["applications"][0]["cap"].is_null());
  EXPECT_EQ(j["applications"][1]["steps"][2]["peak"], 4);
  EXPECT_TRUE(j["applications"][1]["steps"][1]["peak"].is_null());
  EXPECT_EQ(j["applications"][0]["steps"][0]["inUseSeconds"], 43200);
  EXPECT_EQ(j["unseen"][0]["begin"], "2025-01-07T00:00:00+01:00");
  EXPECT_EQ(j["overdrafts"][0]["peak"], 4);
}

TEST_F(BerlinTime, WhoListsUserProcessSinceAndCommand) {
  std::vector<HistoryInstance> running = {
      {"Editor", 1, 1001, "ann", 4242, "/usr/bin/editor a.txt", kMonday, 0, ""},
      {"Calc", 7, 1002, "", 77, "calc", kMonday + kH, 0, ""}};
  // now is 02:05 local time, so Editor, which started at 01:00, has run 2h 05m; an empty user name
  // shows as "?".
  EXPECT_EQ(FormatWhoTable(running, kMonday + 2 * kH + 5 * 60 * 1000),
            "APPLICATION  HANDLE  USER     UID      PID  SINCE                  FOR  COMMAND\n"
            "Editor            1  ann     1001     4242  2025-01-06 01:00    2h 05m  /usr/bin/editor a.txt\n"
            "Calc              7  ?       1002       77  2025-01-06 02:00    1h 05m  calc\n");
  // An empty list prints this sentence and no header.
  EXPECT_EQ(FormatWhoTable({}, 0), "No instance runs at this machine.\n");
  nlohmann::json j = nlohmann::json::parse(FormatWhoJson(running, kMonday + kH));
  EXPECT_EQ(j[0]["user"], "ann");
  // The seconds count from since to now: kMonday + kH - kMonday is 3600.
  EXPECT_EQ(j[0]["seconds"], 3600);
}

// The palette colours found inside the plot area, by application.
std::set<size_t> LinesIn(const QImage& image, const QRect& plot, size_t applications) {
  std::set<size_t> found;
  for (int y = plot.top(); y <= plot.bottom(); ++y) {
    for (int x = plot.left(); x <= plot.right(); ++x) {
      // Only exact matches count, so blended pixels at the edge of a line match no colour.
      QRgb pixel = image.pixel(x, y);
      for (size_t n = 0; n < applications; ++n) {
        if (pixel == ChartColor(n).rgb()) found.insert(n);
      }
    }
  }
  return found;
}

TEST_F(BerlinTime, TheChartDrawsOneLinePerApplicationInItsPlotArea) {
  EnsureGuiApplication();
  ReportView view = SampleView();
  // A third application, so three palette colours are expected.
  view.report.Steps.push_back({"Draw", 0, 2, 2, kD, kD});
  view.report.Steps.push_back({"Draw", 1, 0, 0, 0, 0});
  view.report.Steps.push_back({"Draw", 2, 5, 5, kD, kD});
  QImage image = RenderChart(view);
  EXPECT_EQ(image.size(), kChartSize);
  QRect plot = ChartPlotArea(view, image.size());
  // These lower bounds make sure the scans below cover a real area.
  ASSERT_GT(plot.width(), 600);
  ASSERT_GT(plot.height(), 300);
  EXPECT_EQ(LinesIn(image, plot, 3), (std::set<size_t>{0, 1, 2}));
  // Nothing but the plot's own lines outside the legend: no fourth colour.
  EXPECT_EQ(LinesIn(image, plot, 10).size(), 3u);

  // With nothing in use, the plot area holds no line.
  ReportView empty = view;
  // Removing steps and caps leaves nothing to draw in the plot.
  empty.report.Steps.clear();
  empty.report.Caps.clear();
  EXPECT_TRUE(LinesIn(RenderChart(empty), ChartPlotArea(empty, kChartSize), 10).empty());
}

// Calc's peak of 4 over its cap of 3 lay under Editor's line at 4 when both shared one plot.
TEST_F(BerlinTime, NoLineHidesAnotherAndAnOverdraftIsMarked) {
  EnsureGuiApplication();
  ReportView view = SampleView();
  // Both applications share a peak of 4 in every step, so one line would cover the other on a
  // shared plot; both colours must still show.
  view.report.Steps = {{"Calc", 0, 4, 2, kD, kD},   {"Calc", 1, 4, 2, kD, kD},   {"Calc", 2, 4, 2, kD, kD},
                       {"Editor", 0, 4, 2, kD, kD}, {"Editor", 1, 4, 2, kD, kD}, {"Editor", 2, 4, 2, kD, kD}};
  view.report.Unseen.clear();
  // Only Calc has a cap, so only Calc can be marked.
  view.report.Caps = {{"Calc", 3}};
  view.report.Overdrafts = {{"Calc", 3, kMonday + 2 * kD, kMonday + 2 * kD + kH, 4}};
  QImage image = RenderChart(view);
  QRect plot = ChartPlotArea(view, image.size());
  EXPECT_EQ(LinesIn(image, plot, 2), (std::set<size_t>{0, 1}));
  auto overdraftPixels = [](const QImage& picture, const QRect& area) {
    int found = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x)
        found += picture.pixel(x, y) == ChartOverdraftColor().rgb();
    return found;
  };
  // More than 50 pixels carry the overdraft colour.
  EXPECT_GT(overdraftPixels(image, plot), 50);
  // Within the cap, no mark.
  view.report.Caps = {{"Calc", 4}};
  view.report.Overdrafts.clear();
  // The plot from the first rendering is reused, since the view's steps are the same.
  EXPECT_EQ(overdraftPixels(RenderChart(view), plot), 0);
}

// A step the service saw from 40 minutes into it on is drawn from there, not across the hour.
TEST_F(BerlinTime, AStepIsDrawnOnlyWhereTheServiceSawIt) {
  EnsureGuiApplication();
  ReportView view;
  view.step = ReportStep::kHour;
  view.nowMs = kMonday + 3 * kH;
  view.report.Boundaries = {kMonday, kMonday + kH, kMonday + 2 * kH};
  // Calc's first step was seen only in its last 20 minutes, and its second step for the whole
  // hour.
  view.report.Steps = {{"Calc", 0, 2, 2, 20 * 60 * 1000, 20 * 60 * 1000}, {"Calc", 1, 1, 1, kH, kH}};
  view.report.Unseen = {{kMonday, kMonday + 40 * 60 * 1000}};
  QImage image = RenderChart(view);
  QRect plot = ChartPlotArea(view, image.size());
  // The extremes start reversed so that the min/max scan can move them.
  int first = plot.right(), last = plot.left();
  for (int y = plot.top(); y <= plot.bottom(); ++y)
    for (int x = plot.left(); x <= plot.right(); ++x)
      if (image.pixel(x, y) == ChartColor(0).rgb()) first = std::min(first, x), last = std::max(last, x);
  // 40 minutes out of two hours is a third of the plot's width.
  const int seenFrom = plot.left() + plot.width() / 3;  // 40 minutes of two hours
  // A pixel to the left and two to the right are allowed for rounding and the width of the line.
  EXPECT_GE(first, seenFrom - 1);
  EXPECT_LE(first, seenFrom + 2);
  // The fully seen second hour carries the line to the right edge.
  EXPECT_GE(last, plot.right() - 2);
}

// Twenty applications: a panel each, every one high enough to read, every name beside its own.
TEST_F(BerlinTime, TwentyApplicationsGetAPanelEachThatStaysReadable) {
  EnsureGuiApplication();
  ReportView view = SampleView();
  view.report.Steps.clear();
  for (int n = 0; n < 20; ++n)
    for (int32_t k = 0; k < 3; ++k)
      view.report.Steps.push_back({"App" + std::to_string(100 + n), k, 1 + n % 7, 1, kD, kD});
  // More applications make the chart taller but not wider.
  const QSize size = ChartSizeFor(view);
  EXPECT_EQ(size.width(), kChartSize.width());
  EXPECT_GT(size.height(), kChartSize.height());
  const QRect plot = ChartPlotArea(view, size);
  // The check reads the plot as 20 panels with 19 gaps of 10 pixels and needs at least 46 pixels
  // for each panel.
  EXPECT_GE((plot.height() - 19 * 10) / 20, 46);
  QImage image = RenderChart(view);
  EXPECT_EQ(image.size(), size);
  EXPECT_EQ(LinesIn(image, plot, 10).size(), 10u);  // the palette comes round after ten
  // Three applications keep the chart at its least size.
  EXPECT_EQ(ChartSizeFor(SampleView()), kChartSize);
}

TEST_F(BerlinTime, TheChartIsWrittenAsSvgAndAsPng) {
  std::string dir = ::testing::TempDir();
  std::string svg = dir + "/vendrake-chart.svg", png = dir + "/vendrake-chart.png";
  // An empty string means success; the extension picks the format.
  ASSERT_EQ(WriteChart(SampleView(), svg), "");
  ASSERT_EQ(WriteChart(SampleView(), png), "");
  QSvgRenderer renderer(QString::fromStdString(svg));
  EXPECT_TRUE(renderer.isValid());
  EXPECT_EQ(renderer.viewBox(), QRect(QPoint(0, 0), kChartSize));
  // The SVG is drawn onto white, and the painter's scope ends before the pixels are read.
  QImage fromSvg(kChartSize, QImage::Format_ARGB32);
  fromSvg.fill(Qt::white);
  {
    QPainter painter(&fromSvg);
    renderer.render(&painter);
  }
  EXPECT_EQ(LinesIn(fromSvg, ChartPlotArea(SampleView(), kChartSize), 2).size(), 2u);
  QImage fromPng(QString::fromStdString(png));
  EXPECT_EQ(fromPng.size(), kChartSize);
  // A path that cannot be written gives this message instead of an exception.
  EXPECT_EQ(WriteChart(SampleView(), dir + "/no/such/dir/chart.png"), "cannot write " + dir + "/no/such/dir/chart.png");
  std::filesystem::remove(svg);
  std::filesystem::remove(png);
}

}  // namespace
}  // namespace vendrake::ctl
