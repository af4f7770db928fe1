#include "support/config.h"

#include <gtest/gtest.h>

#include "support/res_texts.h"
#include "temp_files.h"

namespace vendrake {
namespace {

using testing::ReadBytes;
using testing::RegFileText;
using testing::ScopedCurrentDir;
using testing::ScopedRegistryFile;
using testing::TempDir;

std::string Marker(std::string_view id) { return "**ResID=" + std::string(id) + "?***"; }

TEST(VersionString, ShowsMinorAndRevisionWithTwoDigitsAtLeast) {
  EXPECT_EQ(VersionString(), "3.61.02");
  EXPECT_EQ(VersionString(3, 5, 2), "3.05.02");
  EXPECT_EQ(VersionString(10, 123, 7), "10.123.07");
}

// The line rules, one file at a time.
struct LineCase {
  const char* what;
  std::string file;
  std::string id;
  std::string text;  // empty: the id must be absent
};

class ResourceLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(ResourceLines, AreReadByTheirRules) {
  const LineCase& c = GetParam();
  TempDir dir;
  ResTexts texts;
  texts.AddFile(dir.Write("R.TXT", c.file), "");
  const std::string* found = texts.Find(c.id);
  if (c.text.empty()) {
    EXPECT_EQ(found, nullptr) << c.what;
  } else {
    ASSERT_NE(found, nullptr) << c.what;
    EXPECT_EQ(*found, c.text) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResourceLines,
    ::testing::Values(
        LineCase{"tab before the semicolon", "  7\t;  Seven  \r\n", "7", "Seven"},
        LineCase{"tab inside the text", "8;a\tb\r\n", "8", "a  b"},
        LineCase{"tabs at the ends", "\t9;x\t\r\n", "9", "x"},
        LineCase{"comment after spaces", "   // 10;x\r\n", "// 10", ""},
        LineCase{"comment id never defined", "//11;x\r\n", "//11", ""},
        LineCase{"no semicolon", "12 nothing\r\n", "12 nothing", ""},
        LineCase{"empty id", ";empty id\r\n", "", "empty id"},
        LineCase{"further semicolons stay in the text", "13;a;b; c\r\n", "13", "a;b; c"},
        LineCase{"ids ignore letter case", "AbC;x\r\n", "aBc", "x"},
        LineCase{"later line wins", "14;first\r\n14;second\r\n", "14", "second"},
        LineCase{"CR alone ends a line", "15;a\r16;b\r", "16", "b"},
        LineCase{"LF alone stays in the line", "17;a\n18;b\r\n", "17", "a\n18;b"},
        LineCase{"LF alone does not start a line", "17;a\n18;b\r\n", "18", ""},
        LineCase{"last line without line end", "1;one\r\n19;end", "19", "end"},
        LineCase{"NUL inside the text", std::string("20;a\0b\r\n", 8), "20", std::string("a\0b", 3)},
        LineCase{"backslash-n and placeholders stay as written", "21;a\\nb {0}\r\n", "21", "a\\nb {0}"},
        LineCase{"very long line", "22;" + std::string(1 << 20, 'x') + "\r\n", "22",
                 std::string(1 << 20, 'x')}));

class ResourceSearch : public ::testing::Test {
 protected:
  // Layout: <root>/work is the current directory; <root>/res is the resource directory.
  void SetUp() override { std::filesystem::create_directories(root_.Path("work")); }

  std::string Load(const std::string& name, const std::string& resourceDir) {
    ScopedCurrentDir cwd(root_.Path("work"));
    ResTexts texts;
    texts.AddFile(name, resourceDir);
    const std::string* found = texts.Find("1");
    return found ? *found : "(none)";
  }

  TempDir root_;
};

TEST_F(ResourceSearch, TriesTheNameThenTheResourceDirThenBinThenParent) {
  std::string resDir = root_.Path("res") + "/";
  EXPECT_EQ(Load("A.TXT", resDir), "(none)");
  root_.Write("A.TXT", "1;parent\r\n");
  EXPECT_EQ(Load("A.TXT", resDir), "parent");
  root_.Write("work/bin/A.TXT", "1;bin\r\n");
  EXPECT_EQ(Load("A.TXT", resDir), "bin");
  root_.Write("res/A.TXT", "1;resource dir\r\n");
  EXPECT_EQ(Load("A.TXT", resDir), "resource dir");
  root_.Write("work/A.TXT", "1;current dir\r\n");
  EXPECT_EQ(Load("A.TXT", resDir), "current dir");
}

TEST_F(ResourceSearch, ANameWithASlashIsTriedOnlyAsItIs) {
  root_.Write("work/bin/sub/A.TXT", "1;bin\r\n");
  root_.Write("res/sub/A.TXT", "1;resource dir\r\n");
  root_.Write("sub/A.TXT", "1;parent\r\n");
  EXPECT_EQ(Load("sub/A.TXT", root_.Path("res") + "/"), "(none)");
  root_.Write("work/sub/A.TXT", "1;current dir\r\n");
  EXPECT_EQ(Load("sub/A.TXT", root_.Path("res") + "/"), "current dir");
}

TEST_F(ResourceSearch, ADirectoryOfThatNameIsPassedOver) {
  std::filesystem::create_directories(root_.Path("work/A.TXT"));
  root_.Write("work/bin/A.TXT", "1;bin\r\n");
  EXPECT_EQ(Load("A.TXT", ""), "bin");
}

// GetResText and FormatResText over the process table, with both files in a resource directory.
class ResTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetResTextsForTesting();
    std::filesystem::create_directories(dir_.Path("work"));
  }
  void TearDown() override { ResetResTextsForTesting(); }

  void UseResourceDir(const std::string& resDir) {
    registry_.emplace(dir_.Write(
        "vendrake.reg",
        RegFileText("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"ResourceDir\"=\"" + resDir + "\"\r\n")));
  }

  TempDir dir_;
  std::optional<ScopedRegistryFile> registry_;
};

TEST_F(ResTextTest, TheProgramsOwnFileOverridesTheCommonOne) {
  dir_.Write("res/COMMON_RES.TXT", "1;common one\r\n2;common two\r\n");
  dir_.Write("res/Vendrake_RES.TXT", "2;own two\r\n");
  UseResourceDir(dir_.Path("res"));  // without the trailing slash
  ScopedCurrentDir cwd(dir_.Path("work"));
  EXPECT_EQ(GetResText("1"), "common one");
  EXPECT_EQ(GetResText("2"), "own two");
  EXPECT_EQ(GetResText("3"), Marker("3"));
}

TEST_F(ResTextTest, FilesInTheCurrentDirectoryAreFoundWithNoResourceDir) {
  dir_.Write("work/COMMON_RES.TXT", "1;common\r\n");
  dir_.Write("work/Vendrake_RES.TXT", "516;own\r\n");
  UseResourceDir("");
  ScopedCurrentDir cwd(dir_.Path("work"));
  EXPECT_EQ(GetResText("1"), "common");
  EXPECT_EQ(GetResText("516"), "own");
}

TEST_F(ResTextTest, WithNeitherFileEveryLookupGivesTheMarker) {
  UseResourceDir(dir_.Path("nowhere"));
  ScopedCurrentDir cwd(dir_.Path("work"));
  EXPECT_EQ(GetResText("1"), Marker("1"));
  EXPECT_EQ(FormatResText("516", {"a", "b"}), Marker("516"));
}

TEST_F(ResTextTest, TheTableIsReadOnceUntilReset) {
  std::string common = dir_.Write("work/COMMON_RES.TXT", "1;before\r\n");
  UseResourceDir("");
  ScopedCurrentDir cwd(dir_.Path("work"));
  EXPECT_EQ(GetResText("1"), "before");
  dir_.Write("work/COMMON_RES.TXT", "1;after\r\n");
  EXPECT_EQ(GetResText("1"), "before");
  ResetResTextsForTesting();
  EXPECT_EQ(GetResText("1"), "after");
}

TEST_F(ResTextTest, FormatResTextFillsTheGivenPlaceholdersAndBreaksLines) {
  dir_.Write("work/COMMON_RES.TXT", "5;{0} and {1}\\nnext {0}\r\n");
  UseResourceDir("");
  ScopedCurrentDir cwd(dir_.Path("work"));
  EXPECT_EQ(FormatResText("5", {"x"}), "x and {1}\r\nnext x");
  EXPECT_EQ(FormatResText("5", {"x", "y"}), "x and y\r\nnext x");
  EXPECT_EQ(FormatResText("5", {}), "{0} and {1}\r\nnext {0}");
}

TEST(ShippedResourceTexts, HoldTheNumberLineAndTheNetworkStartError) {
  for (const char* name : {"COMMON_RES.TXT", "Vendrake_RES.TXT"}) {
    std::string bytes = ReadBytes(std::string(VENDRAKE_SOURCE_RES_DIR) + "/" + name);
    ASSERT_FALSE(bytes.empty()) << name;
    EXPECT_EQ(bytes.substr(bytes.size() - 2), "\r\n") << name;
    for (size_t p = bytes.find('\n'); p != std::string::npos; p = bytes.find('\n', p + 1))
      EXPECT_EQ(bytes[p - 1], '\r') << name << ": a line ends with LF alone";
  }
  ResTexts texts;
  texts.AddFile(std::string(VENDRAKE_SOURCE_RES_DIR) + "/COMMON_RES.TXT", "");
  texts.AddFile(std::string(VENDRAKE_SOURCE_RES_DIR) + "/Vendrake_RES.TXT", "");
  ASSERT_NE(texts.Find("1"), nullptr);
  EXPECT_NE(texts.Find("1")->find("{0}"), std::string::npos);
  ASSERT_NE(texts.Find("516"), nullptr);
  EXPECT_NE(texts.Find("516")->find("{0}"), std::string::npos);
  EXPECT_NE(texts.Find("516")->find("{1}"), std::string::npos);
}

}  // namespace
}  // namespace vendrake
