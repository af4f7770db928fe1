// The census listing: its exact bytes, and the same text as the Info box shows it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "census/running_apps.h"
#include "census/status_window.h"
#include "window_fixture.h"

namespace vendrake::testing {
namespace {

struct Filing {
  std::string app;
  std::string address;  // empty: the net count from a summary
  int32_t count;
};

struct ListingCase {
  const char* name;
  std::vector<Filing> filings;
  std::string listing;
};

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

const std::string kControlName = "Ed" + Bytes({0x01, 0x09, 0x1b, 0x7f, 0x80, 0xa0, 0xe9, 0xff}) + "it\\n";
const std::string kLongName(1000, 'W');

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
  };
}

void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class InfoListingTest : public WindowTest, public ::testing::WithParamInterface<ListingCase> {};

TEST_P(InfoListingTest, ListsEveryApplicationThenItsMachines) {
  for (const Filing& f : GetParam().filings) File(f.app, f.address, f.count);
  EXPECT_EQ(InfoListing(apps_), GetParam().listing);
}

TEST_P(InfoListingTest, InfoShowsEveryByteOfTheListingAsOneCharacter) {
  for (const Filing& f : GetParam().filings) File(f.app, f.address, f.count);
  Window().SetShown(true);
  Window().ShowInfoNow();

  EXPECT_EQ(Window().InfoText(), GetParam().listing);
  // The box shows the listing decoded byte for byte, its CR LF line ends as line breaks.
  QString shown = QString::fromLatin1(GetParam().listing);
  shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  EXPECT_EQ(Window().InfoDisplayText(), shown);
}

INSTANTIATE_TEST_SUITE_P(Census, InfoListingTest, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vendrake::testing
