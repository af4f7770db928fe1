/*
 * Checks the clock helpers. FormatSeconds turns a FixedSeconds count of ten-thousandths of a
 * second into text with at least five integer digits and four decimals. HiresTime gives readings,
 * spans between readings, and their text forms. The timing tests bracket each reading between two
 * direct reads of the monotonic clock, so they hold on a fast or a slow machine.
 */
#include "support/hires_time.h"

#include <time.h>

#include <clocale>
#include <regex>

#include <gtest/gtest.h>

namespace vendrake {
namespace {

struct FormatCase {
  FixedSeconds value;
  const char* text;
};

class FormatSecondsShows : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatSecondsShows, FiveIntegerDigitsAtLeastAndFourDecimals) {
  EXPECT_EQ(FormatSeconds(GetParam().value, "."), GetParam().text);
}

// Worked cases: 12345000 is 1234.5 seconds, padded to 01234.5000. 123456789012 shows the integer
// part growing past five digits. -15000 puts the sign before the padded digits.
INSTANTIATE_TEST_SUITE_P(Cases, FormatSecondsShows,
                         ::testing::Values(FormatCase{12345000, "01234.5000"}, FormatCase{0, "00000.0000"},
                                           FormatCase{1, "00000.0001"}, FormatCase{999999999, "99999.9999"},
                                           FormatCase{123456789012, "12345678.9012"},
                                           FormatCase{-15000, "-00001.5000"}));

TEST(FormatSeconds, UsesTheGivenDecimalSeparator) { EXPECT_EQ(FormatSeconds(12345000, ","), "01234,5000"); }

TEST(FormatSeconds, UsesTheDecimalSeparatorOfTheProcessLocale) {
  EXPECT_EQ(FormatSeconds(12345000), "01234.5000");  // the C locale
  // setlocale returns a pointer into its own storage, which a later call can overwrite, so the
  // name is copied into a string before the locale is changed.
  std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  const char* comma = nullptr;
  // Which locales exist depends on the machine, so several common names for decimal-comma locales
  // are tried, stopping at the first one setlocale accepts.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"})
    if ((comma = std::setlocale(LC_NUMERIC, name)) != nullptr) break;
  // The text is taken while the comma locale is set. The saved locale is put back before the skip
  // can return, so later tests never run under the comma locale.
  std::string shown = comma ? FormatSeconds(12345000) : "";
  std::setlocale(LC_NUMERIC, saved.c_str());
  if (!comma) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(shown, "01234,5000");
}

TEST(HiresTime, ValuesAreReadingsInTheLogFormat) {
  HiresTime clock;
  std::string first = clock.Values();
  std::string second = clock.Values();
  std::regex format(R"(\d{5,}\.\d{4})");
  EXPECT_TRUE(std::regex_match(first, format)) << first;
  EXPECT_TRUE(std::regex_match(second, format)) << second;
  // stod reads both texts back as numbers so the order of the readings can be compared.
  EXPECT_LE(std::stod(first), std::stod(second));
}

// The monotonic clock in ten-thousandths of a second, rounded down or up.
FixedSeconds Monotonic(bool up) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  int64_t ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  // Rounding down for the lower bound and up for the upper one keeps a reading taken between them
  // inside the range. For example, 1,234,567,890 ns gives 12345 rounded down and 12346 rounded up.
  return ns / 100'000 + (up && ns % 100'000 ? 1 : 0);
}

// After Start, Value must still be the counter's own time, lying between two raw monotonic
// readings, not a small count near zero.
TEST(HiresTime, ValueCountsFromTheCounterOriginNotFromStart) {
  HiresTime clock;
  clock.Start();
  FixedSeconds low = Monotonic(false);
  FixedSeconds v = clock.Value();
  FixedSeconds high = Monotonic(true);
  EXPECT_LE(low, v);
  EXPECT_LE(v, high);
}

TEST(HiresTime, SpanIsTheTimeSinceTheReadingBefore) {
  HiresTime clock;
  FixedSeconds a = clock.Value();
  FixedSeconds span = clock.Span();
  FixedSeconds c = clock.Value();
  EXPECT_GE(span, 0);
  // The span lies inside the interval from a to c, so it can be at most c - a.
  EXPECT_LE(span, c - a);
}

TEST(HiresTime, SpanRightAfterStartMeasuresFromStart) {
  HiresTime outside;
  FixedSeconds before = outside.Value();
  HiresTime clock;  // created and started
  // With no Value call yet, Span measures from construction, which falls between the before and
  // after readings of the other clock.
  FixedSeconds span = clock.Span();
  FixedSeconds after = outside.Value();
  EXPECT_GE(span, 0);
  EXPECT_LE(span, after - before);
}

TEST(HiresTime, SpanSFormatsTheSpan) {
  HiresTime clock;
  EXPECT_TRUE(std::regex_match(clock.SpanS(), std::regex(R"(\d{5,}\.\d{4})")));
}

}  // namespace
}  // namespace vendrake
