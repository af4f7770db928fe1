#include "support/error_track.h"

#include <gtest/gtest.h>

#include "support/checked.h"
#include "support/config.h"
#include "temp_files.h"

namespace vendrake {
namespace {

using testing::ScopedCurrentDir;
using testing::TempDir;

struct FormatCase {
  const char* what;
  const char* tmpl;
  std::vector<std::string> params;
  const char* result;
};

class FormatTextFills : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatTextFills, PlaceholdersInOrder) {
  EXPECT_EQ(FormatTextList(GetParam().tmpl, GetParam().params), GetParam().result) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTextFills,
    ::testing::Values(
        FormatCase{"two values", "{0}-{1}", {"x", "y"}, "x-y"},
        FormatCase{"a missing value leaves its placeholder", "{0}-{1}", {"x"}, "x-{1}"},
        FormatCase{"backslash-n becomes CR LF", "a\\nb\\n", {}, "a\r\nb\r\n"},
        FormatCase{"every occurrence", "{0}{0}{0}", {"ab"}, "ababab"},
        FormatCase{"eleven values: {1} leaves {10} alone",
                   "{1}|{10}",
                   {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10"},
                   "p1|p10"},
        FormatCase{"a value with a later placeholder is filled again", "{0}/{1}", {"{1}", "z"}, "z/z"},
        FormatCase{"a value with an earlier placeholder stays", "{0}/{1}", {"a", "{0}"}, "a/{0}"},
        FormatCase{"a value with its own placeholder stays", "{0}", {"{0}{0}"}, "{0}{0}"},
        FormatCase{"backslash-n in a value stays", "{0}", {"a\\nb"}, "a\\nb"},
        FormatCase{"braces that are no placeholder stay", "{x} {} {-1} {00}", {"v"}, "{x} {} {-1} {00}"}));

TEST(FormatText, TakesNumbersAndTexts) {
  EXPECT_EQ(FormatText("Initializing UDP {0}:{1} ...", "10.77.1.2", 1500),
            "Initializing UDP 10.77.1.2:1500 ...");
  EXPECT_EQ(FormatText("RefreshAppInfo({0}|{1}|{2})...", std::string("Editor"), 0, -3),
            "RefreshAppInfo(Editor|0|-3)...");
  EXPECT_EQ(FormatText("a\\nb"), "a\r\nb");
}

TEST(AppendErrTrack, StartsTheChainThenPutsTheOuterProcedureFirst) {
  std::string once = AppendErrTrack("D", "A");
  EXPECT_EQ(once, "D\r\n\r\nErrTrack: <-A()");
  EXPECT_EQ(AppendErrTrack(once, "B"), "D\r\n\r\nErrTrack: <-B <-A()");
}

TEST(AppendErrTrack, InsertsInFrontOfAnArrowInTheDescriptionItself) {
  EXPECT_EQ(AppendErrTrack("x <- y", "A"), "x <-A <- y");
}

TEST(AppendErrTrack, LeavesPlaceholdersInTheDescriptionAlone) {
  EXPECT_EQ(AppendErrTrack("bad {1} and {0}", "A"), "bad {1} and {0}\r\n\r\nErrTrack: <-A()");
  EXPECT_EQ(AppendErrTrack("{1}{2} <-A()", "B"), "{1}{2} <-B <-A()");
}

struct HexCase {
  int32_t number;
  const char* hex;
};

class HexNumberShows : public ::testing::TestWithParam<HexCase> {};

TEST_P(HexNumberShows, UpperCaseWithoutLeadingZeros) {
  EXPECT_EQ(HexNumber(GetParam().number), GetParam().hex);
}

INSTANTIATE_TEST_SUITE_P(Cases, HexNumberShows,
                         ::testing::Values(HexCase{static_cast<int32_t>(0x80040204u), "80040204"},
                                           HexCase{6, "6"}, HexCase{0, "0"}, HexCase{255, "FF"},
                                           HexCase{-1, "FFFFFFFF"}));

constexpr int32_t kNetworkStartError = static_cast<int32_t>(0x80040204u);

class RaiseAppErrorTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetResTextsForTesting(); }
  void TearDown() override { ResetResTextsForTesting(); }

  ServiceError Raise(std::string_view proc, int32_t number, const std::vector<std::string>& params,
                     const ServiceError* current = nullptr) {
    ScopedCurrentDir cwd(dir_.path());
    try {
      RaiseAppError(proc, number, params, current);
    } catch (const ServiceError& e) {
      return e;
    }
    ADD_FAILURE() << "RaiseAppError returned";
    return ServiceError(0, "", "");
  }

  TempDir dir_;
  testing::ScopedRegistryFile registry_{dir_.Path("none.reg")};
};

TEST_F(RaiseAppErrorTest, BuildsTheDescriptionFromTheResourceTexts) {
  dir_.Write("COMMON_RES.TXT", "1;Error number: {0}\r\n");
  dir_.Write("Vendrake_RES.TXT", "516;Start failed ({0}): {1}\r\n");
  ServiceError e = Raise("StartNetworkValidation", kNetworkStartError, {"6", "Overflow"});
  EXPECT_EQ(e.number, kNetworkStartError);
  EXPECT_EQ(e.source, "Vendrake");
  EXPECT_EQ(e.description,
            "Vendrake->StartNetworkValidation()\r\nError number: 80040204 - Start failed (6): Overflow"
            "\r\n\r\nErrTrack: <-.StartNetworkValidation()");
  EXPECT_EQ(e.helpFile, "");
  EXPECT_EQ(e.helpContext, 0);
}

TEST_F(RaiseAppErrorTest, TheCurrentErrorsSourceStartsTheChain) {
  ServiceError current(6, "Vendrake", "Overflow");
  ServiceError e = Raise("StartNetworkValidation", kNetworkStartError, {}, &current);
  EXPECT_TRUE(e.description.ends_with("\r\n\r\nErrTrack: <-Vendrake.StartNetworkValidation()"))
      << e.description;
}

TEST_F(RaiseAppErrorTest, MissingTextsBecomeMarkers) {
  ServiceError e = Raise("P", kNetworkStartError, {"a", "b"});
  EXPECT_EQ(e.description, "Vendrake->P()\r\n**ResID=1?*** - **ResID=516?***\r\n\r\nErrTrack: <-.P()");
}

TEST_F(RaiseAppErrorTest, TheMessageBreaksLinesAndKeepsUnfilledPlaceholders) {
  dir_.Write("Vendrake_RES.TXT", "516;{0}\\n{1} {2}\r\n");
  ServiceError e = Raise("P", kNetworkStartError, {"a", "{2}"});
  EXPECT_NE(e.description.find(" - a\r\n{2} {2}\r\n"), std::string::npos) << e.description;
}

TEST(ErrTrack, PassesTheErrorOnWithEachProcedureInTheChain) {
  ServiceError raised(kNetworkStartError, "Vendrake", "D\r\n\r\nErrTrack: <-.A()", "help.chm", 42);
  try {
    try {
      ErrTrack(raised, "B");
    } catch (const ServiceError& b) {
      ErrTrack(b, "C");
    }
    FAIL() << "ErrTrack returned";
  } catch (const ServiceError& c) {
    EXPECT_EQ(c.number, kNetworkStartError);
    EXPECT_EQ(c.source, "Vendrake");
    EXPECT_EQ(c.description, "D\r\n\r\nErrTrack: <-C <-B <-.A()");
    EXPECT_EQ(c.helpFile, "help.chm");
    EXPECT_EQ(c.helpContext, 42);
  }
}

TEST(ErrTrack, StartsAChainOnARuntimeError) {
  try {
    try {
      CheckedAdd(INT32_MAX, 1);
    } catch (const ServiceError& e) {
      ErrTrack(e, "TCP-Initialize");
    }
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, err::kOverflow);
    EXPECT_EQ(e.description, "Overflow\r\n\r\nErrTrack: <-TCP-Initialize()");
  }
}

}  // namespace
}  // namespace vendrake
