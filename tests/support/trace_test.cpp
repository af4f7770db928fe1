/*
 * Tests the trace log: opening it, which entries it writes, the fixed columns of each line,
 * closing it, and where its file lives. Each test gets a fresh temporary directory, a registry
 * file whose LogFilesDir points there, and a trace reset in SetUp and again in TearDown. A line is
 * checked through Lines, which splits on CR LF, and TextOf, which cuts off the 51 characters of
 * fixed columns. Because an open happens only once per process, any test that opens again must
 * reset first. FixLen, which pads or cuts a text to a width, is checked by a table of cases.
 */
#include "support/trace.h"

#include <unistd.h>

#include <ctime>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "temp_files.h"

namespace vendrake {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::RegFileText;
using testing::ScopedRegistryFile;
using testing::TempDir;

constexpr const char* kLogName = "Vendrake_LOG.txt";

// The lines of a log, each of which must end with CR LF.
std::vector<std::string> Lines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t p = bytes.find("\r\n"); p != std::string::npos; p = bytes.find("\r\n", start)) {
    lines.push_back(bytes.substr(start, p - start));
    start = p + 2;
  }
  // Bytes after the last CR LF are never pushed, so this expectation is the only thing that
  // reports them.
  EXPECT_EQ(start, bytes.size()) << "the last line has no CR LF";
  return lines;
}

// The text column of an entry: after title (16), time (12), level (7) and source (16).
std::string TextOf(const std::string& line) { return line.size() >= 51 ? line.substr(51) : ""; }

// This is the expected frame text, built with the locale's date (%x) and time (%X); a test takes
// one before and one after the traced call and accepts either, in case the clock moves to the next
// second in between.
std::string Frame() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char date[64], time[64];
  std::strftime(date, sizeof date, "%x", &local);
  std::strftime(time, sizeof time, "%X", &local);
  return std::string("------ ") + date + " / " + time + " ------";
}

class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TraceResetForTesting();
    UseLogDir(dir_.path());
  }
  void TearDown() override {
    TraceResetForTesting();
    SetRegistryFile(std::nullopt);
  }

  // The registry file is always written under the same name, so calling this again replaces the
  // previous LogFilesDir.
  void UseLogDir(const std::string& logDir) {
    SetRegistryFile(dir_.Write(
        "vendrake.reg",
        RegFileText("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"LogFilesDir\"=\"" + logDir + "\"\r\n")));
  }

  std::string LogPath() const { return dir_.Path(kLogName); }
  std::vector<std::string> LogLines() const { return Lines(ReadBytes(LogPath())); }

  TempDir dir_;
};

TEST_F(TraceTest, OpenEmptiesTheFileAndWritesTheThreeHeaderLines) {
  // The old content must be gone after the open: only the three header lines may remain.
  dir_.Write(kLogName, "old content\r\n");
  std::string frameBefore = Frame();
  TraceOpen("3.61.02", 0, kLogName, "Vendrake");
  std::string frameAfter = Frame();

  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 3u);
  // The title is padded to 16 (8 letters and 8 spaces), the time is at least 5 digits, a dot and 4
  // digits padded to 12, the level is 0 padded to 7, and the empty source is 16 spaces.
  std::regex columns(R"(Vendrake {8}\d{5,}\.\d{4} *0 {6} {16}.*)");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, columns)) << line;
  EXPECT_TRUE(TextOf(lines[0]) == frameBefore || TextOf(lines[0]) == frameAfter) << lines[0];
  EXPECT_EQ(TextOf(lines[1]), "Vendrake V3.61.02");
  EXPECT_EQ(TextOf(lines[2]), "Level=0");
}

TEST_F(TraceTest, EntriesAboveTheLevelAreDropped) {
  TraceOpen("3.61.02", 3, kLogName, "Vendrake");
  // At level 3, entries 0, 1 and 3 are kept and 4 and 5 are dropped: three header lines and three
  // entries make 6 lines.
  for (int32_t level : {0, 1, 3, 4, 5}) TraceWrite(level, "entry " + std::to_string(level), "src");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(TextOf(lines[2]), "Level=3");
  EXPECT_EQ(TextOf(lines[3]), "entry 0");
  EXPECT_EQ(TextOf(lines[4]), "entry 1");
  EXPECT_EQ(TextOf(lines[5]), "entry 3");
  // Offset 28 is 16 + 12, where the level column begins: "3" padded to 7, then "src" padded to 16.
  EXPECT_EQ(lines[5].substr(28, 23), "3      src             ");
}

TEST_F(TraceTest, LevelMinusOneCreatesTheFileButWritesNothing) {
  // Level -1 creates the file but writes not even the header, and the entry at level 0 is dropped
  // too.
  TraceOpen("3.61.02", -1, kLogName, "Vendrake");
  TraceWrite(0, "x", "");
  TraceClose();
  ASSERT_TRUE(Exists(LogPath()));
  EXPECT_EQ(ReadBytes(LogPath()), "");
}

TEST_F(TraceTest, LineBreaksInATextBecomeATilde) {
  TraceOpen("3.61.02", 4, kLogName, "Vendrake");
  // CR LF becomes one tilde ("a~b"); in "c\rd\ne" the lone CR becomes a tilde and the lone LF
  // disappears, which gives "c~de".
  TraceWrite(4, "a\r\nb", "");
  TraceWrite(4, "c\rd\ne", "");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(TextOf(lines[3]), "a~b");
  EXPECT_EQ(TextOf(lines[4]), "c~de");
}

TEST_F(TraceTest, TheTextsBytesAreWrittenAsTheyAre) {
  TraceOpen("3.61.02", 4, kLogName, "Vendrake");
  // The length of 12 is given so that the string keeps its embedded NUL and the bytes after it;
  // non-ASCII bytes, control bytes and NUL must all reach the file unchanged.
  std::string text("caf\xE9 \x01\x7F\xFF\0end", 12);
  TraceWrite(4, text, "\xC3\xA9");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(TextOf(lines[3]), text);
  // The source column starts at 16 + 12 + 7 = 35, and its two non-ASCII bytes are copied as they
  // are.
  EXPECT_EQ(lines[3].substr(35, 2), "\xC3\xA9");
}

TEST_F(TraceTest, LongTitleAndSourceAreCut) {
  TraceOpen("3.61.02", 4, kLogName, "ABCDEFGHIJKLMNOPQRST");
  TraceWrite(4, "text", "abcdefghijklmnopqrst");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  // The 20-letter title keeps 15 letters plus a space in its 16 columns, while the source keeps 16
  // letters with no space before the text.
  EXPECT_EQ(lines[3].substr(0, 16), "ABCDEFGHIJKLMNO ");
  EXPECT_EQ(lines[3].substr(35), "abcdefghijklmnoptext");
  EXPECT_EQ(TextOf(lines[1]), "ABCDEFGHIJKLMNO V3.61.02");
}

// Close writes one frame line but leaves the trace open, so a later entry is still appended to the
// same file.
TEST_F(TraceTest, CloseWritesTheFrameLineAndLaterEntriesContinue) {
  TraceOpen("3.61.02", 3, kLogName, "Vendrake");
  std::string before = Frame();
  TraceClose();
  std::string after = Frame();
  TraceWrite(3, "after close", "");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_TRUE(TextOf(lines[3]) == before || TextOf(lines[3]) == after) << lines[3];
  EXPECT_EQ(TextOf(lines[4]), "after close");
  EXPECT_TRUE(TraceIsOpen());
}

// The second open writes no new header and keeps level 3, so an entry at level 3 is still written
// although the second open asked for level 0.
TEST_F(TraceTest, ASecondOpenInTheProcessChangesNothing) {
  TraceOpen("3.61.02", 3, kLogName, "Vendrake");
  TraceWrite(3, "first run", "");
  TraceClose();
  TraceOpen("3.61.02", 0, kLogName, "Vendrake");
  TraceWrite(3, "second run", "");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(TextOf(lines[1]), "Vendrake V3.61.02");
  EXPECT_EQ(TextOf(lines[3]), "first run");
  EXPECT_EQ(TextOf(lines[5]), "second run");
  EXPECT_EQ(TraceLevel(), 3);
}

TEST_F(TraceTest, AWriteBeforeOpenCreatesNoFile) {
  TraceWrite(0, "too early", "");
  EXPECT_FALSE(Exists(LogPath()));
  EXPECT_FALSE(TraceIsOpen());
}

// A deleted log is created again by the next entry, and the new file holds only that entry, with
// no header.
TEST_F(TraceTest, ADeletedLogIsRecreatedByTheNextEntry) {
  TraceOpen("3.61.02", 3, kLogName, "Vendrake");
  std::filesystem::remove(LogPath());
  TraceWrite(3, "again", "");
  std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(TextOf(lines[0]), "again");
}

// A folder of the log that others may write: a link planted at the log's name is not followed by
// the service, which is often root, neither when the log is opened nor by an entry.
TEST_F(TraceTest, ALinkAtTheLogsNameIsNotWrittenThrough) {
  // The log's name is made a symlink to another file before the open; neither the open nor the
  // entry may change that file's contents.
  const std::string victim = dir_.Write("victim", "precious\n");
  ASSERT_EQ(::symlink(victim.c_str(), LogPath().c_str()), 0);
  TraceOpen("3.61.02", 3, kLogName, "Vendrake");
  TraceWrite(3, "an entry", "");
  EXPECT_EQ(ReadBytes(victim), "precious\n");
}

// LogFilePath builds the path from LogFilesDir, and one slash joins directory and name whether or
// not the directory ends with one.
TEST_F(TraceTest, ALogFilesDirWithOrWithoutTrailingSlashGivesOnePath) {
  for (const std::string& logDir : {dir_.path(), dir_.path() + "/"}) {
    UseLogDir(logDir);
    LogFilePath(kLogName);
    EXPECT_EQ(TraceFilePath(), dir_.path() + "/" + kLogName) << logDir;
  }
}

TEST_F(TraceTest, ANameWithASlashIsUsedUnchanged) {
  LogFilePath("/somewhere/else/x.log");
  EXPECT_EQ(TraceFilePath(), "/somewhere/else/x.log");
}

TEST_F(TraceTest, NoLogFilesDirMeansTheRootDirectory) {
  // A registry file that does not exist gives no LogFilesDir, and the log then goes in the root
  // directory.
  SetRegistryFile(dir_.Path("no-registry.reg"));
  LogFilePath(kLogName);
  EXPECT_EQ(TraceFilePath(), std::string("/") + kLogName);
}

TEST_F(TraceTest, AnUnusableLogDirectoryLosesEntriesSilently) {
  std::string aFile = dir_.Write("plain-file", "x");
  // A directory that does not exist and a regular file used as a directory both make the file
  // impossible to create; the trace still reports itself open and the regular file keeps its
  // content.
  for (const std::string& logDir : {dir_.Path("does/not/exist"), aFile}) {
    TraceResetForTesting();
    UseLogDir(logDir);
    TraceOpen("3.61.02", 4, kLogName, "Vendrake");
    TraceWrite(4, "lost", "");
    TraceClose();
    EXPECT_TRUE(TraceIsOpen()) << logDir;
    EXPECT_FALSE(Exists(logDir + "/" + kLogName)) << logDir;
  }
  EXPECT_EQ(ReadBytes(aFile), "x");
}

struct FixLenCase {
  const char* text;
  int32_t width;
  const char* result;
};

class FixLenMakes : public ::testing::TestWithParam<FixLenCase> {};

TEST_P(FixLenMakes, ExactlyWidthCharacters) {
  EXPECT_EQ(FixLen(GetParam().text, GetParam().width), GetParam().result);
}

// Shorter texts are padded with spaces, longer ones are cut, and a width of zero or less gives an
// empty string.
INSTANTIATE_TEST_SUITE_P(Cases, FixLenMakes,
                         ::testing::Values(FixLenCase{"ab", 4, "ab  "}, FixLenCase{"abcdef", 4, "abcd"},
                                           FixLenCase{"abcd", 4, "abcd"}, FixLenCase{"", 3, "   "},
                                           FixLenCase{"x", 0, ""}, FixLenCase{"x", -2, ""}));

}  // namespace
}  // namespace vendrake
