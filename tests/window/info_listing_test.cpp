// The census listing: its exact bytes, and the same text as the Info box shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "census/running_apps.h"
#include "window/status_window.h"
#include "window_fixture.h"

namespace vendrake::testing {
namespace {

struct Filing {
  std::string app;
  std::string address;  // empty: the net count from a summary
  int32_t count;
};

// Each application's line is "+ name:   Running=N" with N the sum of its machine lines (Calc: 1 +
// 2 = 3), followed by one "  - address:   Running=N" line per machine, each ended by CR LF.
struct ListingCase {
  const char* name;
  std::vector<Filing> filings;
  std::string listing;
  // What the Info box shows, as UTF-8; empty: the listing's bytes as Latin-1 characters.
  std::string shown = {};
};

// Builds a string from byte values, so control and high bytes can be placed exactly; Bytes({0x41,
// 0xe9}) gives the two bytes 'A' and 0xE9.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Control characters, DEL, bytes above 0x7f and a literal backslash followed by n (two characters,
// not a line break) must all reach the listing unescaped.
const std::string kControlName = "Ed" + Bytes({0x01, 0x09, 0x1b, 0x7f, 0x80, 0xa0, 0xe9, 0xff}) + "it\\n";
// A client's UTF-8 name next to a peer's Latin-1 one: "Café" both times.
const std::string kUtf8Name = "Caf\xc3\xa9";
// The single byte 0xE9 is not valid UTF-8 on its own, so the box falls back to Latin-1 and shows
// the same "Café" as the UTF-8 name.
const std::string kLatin1Name = "Caf\xe9";
// Checks that names are not truncated in the listing.
const std::string kLongName(1000, 'W');

// Only the UTF-8 case sets shown; in the others every byte above 0x7f is outside a valid UTF-8
// sequence (0x80 and 0xa0 are stray, 0xe9 lacks its continuations), so the Latin-1 reading of the
// listing is what the box shows.
std::vector<ListingCase> Cases() {
  return {
      {"EmptyCensus", {}, ""},
      {"ApplicationWithoutMachineRecords", {{"Calc", "", 7}}, "+ Calc:   Running=7\r\n"},
      {"MachinesInFilingOrder",
       {{"Calc", "10.0.0.9", 1}, {"Calc", "10.0.0.2", 2}, {"Viewer", "10.0.0.2", 5}},
       "+ Calc:   Running=3\r\n  - 10.0.0.9:   Running=1\r\n  - 10.0.0.2:   Running=2\r\n"
       "+ Viewer:   Running=5\r\n  - 10.0.0.2:   Running=5\r\n"},
      {"ControlCharactersAndHighBytesGoInAsTheyAre",
       {{kControlName, "10.0.0.9", 1}},
       "+ " + kControlName + ":   Running=1\r\n  - 10.0.0.9:   Running=1\r\n"},
      {"VeryLongNameIsNotCut",
       {{kLongName, "10.0.0.9", 1}},
       "+ " + kLongName + ":   Running=1\r\n  - 10.0.0.9:   Running=1\r\n"},
      {"Utf8NamesShowAsTheirCharactersAndOtherBytesAsLatin1",
       {{kUtf8Name, "10.0.0.9", 1}, {kLatin1Name, "10.0.0.9", 2}},
       "+ " + kUtf8Name + ":   Running=1\r\n  - 10.0.0.9:   Running=1\r\n+ " + kLatin1Name +
           ":   Running=2\r\n  - 10.0.0.9:   Running=2\r\n",
       "+ Caf\xc3\xa9:   Running=1\n  - 10.0.0.9:   Running=1\n+ Caf\xc3\xa9:   Running=2\n  - 10.0.0.9:   "
       "Running=2\n"},
  };
}

// Prints just the case name, so failures do not dump 1000-character or binary names.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class InfoListingTest : public WindowTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(InfoListingTest, ListsEveryApplicationThenItsMachines) {
  for (const Filing& f : GetParam().filings) File(f.app, f.address, f.count);
  EXPECT_EQ(InfoListing(apps_), GetParam().listing);
}

// The window is marked shown and ShowInfoNow is called before the box is read, so it holds the
// census filed just above.
TEST_P(InfoListingTest, InfoShowsTheListingAsUtf8AndOtherBytesAsLatin1) {
  for (const Filing& f : GetParam().filings) File(f.app, f.address, f.count);
  Window().SetShown(true);
  Window().ShowInfoNow();

  EXPECT_EQ(Window().InfoText(), GetParam().listing);
  // The box shows the listing decoded, its CR LF line ends as line breaks.
  QString shown = QString::fromUtf8(GetParam().shown);
  // Expected text for the Latin-1 cases: "+ Calc:   Running=7\r\n" becomes "+ Calc:
  // Running=7\n".
  if (GetParam().shown.empty()) {
    shown = QString::fromLatin1(GetParam().listing);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  }
  EXPECT_EQ(Window().InfoDisplayText(), shown);
}

INSTANTIATE_TEST_SUITE_P(Census, InfoListingTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw bytes in, and the UTF-16 text they must decode to.
struct DecodeCase {
  const char* name;
  std::string bytes;
  std::u16string shown;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Utf8OrLatin1Test : public ::testing::TestWithParam<DecodeCase> {};

// A byte not inside a valid UTF-8 sequence becomes the Latin-1 character of the same value; in
// "\xe2\x82x", 0xE2 opens a three-byte form that 'x' cuts short, so 0xE2 and 0x82 become U+00E2
// and U+0082.
TEST_P(Utf8OrLatin1Test, DecodesUtf8AndTakesEveryOtherByteAsLatin1) {
  EXPECT_EQ(Utf8OrLatin1(GetParam().bytes), QString::fromStdU16String(GetParam().shown));
}

// Overlong forms, surrogates and code points past U+10FFFF are rejected byte by byte just like cut
// sequences.
INSTANTIATE_TEST_SUITE_P(
    Names, Utf8OrLatin1Test,
    ::testing::Values(DecodeCase{"Ascii", "Calc 2", u"Calc 2"},
                      DecodeCase{"TwoThreeAndFourByteSequences", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                 u"\u00e9\u20ac\U0001F600"},
                      DecodeCase{"Latin1Bytes", "Caf\xe9 \xff", u"Caf\u00e9 \u00ff"},
                      DecodeCase{"Utf8AndLatin1Mixed", "\xc3\xa9\xe9", u"\u00e9\u00e9"},
                      DecodeCase{"ACutSequenceIsLatin1", "\xe2\x82x", u"\u00e2\u0082x"},
                      DecodeCase{"ACutSequenceAtTheEnd", "x\xf0\x9f\x98", u"x\u00f0\u009f\u0098"},
                      DecodeCase{"AnOverlongFormIsLatin1", "\xc0\xaf", u"\u00c0\u00af"},
                      DecodeCase{"ASurrogateIsLatin1", "\xed\xa0\x80", u"\u00ed\u00a0\u0080"},
                      DecodeCase{"BeyondU10FFFFIsLatin1", "\xf4\x90\x80\x80", u"\u00f4\u0090\u0080\u0080"},
                      DecodeCase{"AStrayContinuationByte",
                                 "a\x80"
                                 "b",
                                 u"a\u0080b"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendrake::testing
