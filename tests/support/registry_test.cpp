/*
 * Tests the registry front end that reads values from a registry file on disk: GetRegValue,
 * QueryValue and EnumValues, the choice of file by RegistryFile, and the ToInt32 and ToText
 * conversions of a RegVariant. Fixture tests write a file into a TempDir and point the store at it
 * with ScopedRegistryFile, which clears the setting when its scope ends. Each query reads the file
 * again, so rewriting or removing it between calls changes what later calls see.
 */
#include "support/registry.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/service_error.h"
#include "temp_files.h"

namespace vendrake {
namespace {

using testing::RegFileText;
using testing::ScopedRegistryFile;
using testing::TempDir;

// The subkey under HKEY_LOCAL_MACHINE that most tests read, written without the root.
constexpr std::string_view kOrvane = "Software\\Orvane";

class RegistryTest : public ::testing::Test {
 protected:
  // Every call writes the same file name, so a later call replaces the earlier content at the same
  // path.
  std::string WriteRegistry(std::string_view body) { return dir_.Write("vendrake.reg", RegFileText(body)); }

  TempDir dir_;
};

TEST_F(RegistryTest, GetRegValueReadsStringsAndNumbers) {
  ScopedRegistryFile reg(
      WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"LogFilesDir\"=\"/var/log\"\r\n"
                    "[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\r\n\"LOG_LEVEL\"=dword:00000004\r\n"));
  // The fallback passed in comes back only on failure; here the stored string and dword are
  // returned instead.
  EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, kOrvane, "LogFilesDir", std::string("d")),
            RegVariant(std::string("/var/log")));
  EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, "Software\\Orvane\\Licenses", "LOG_LEVEL", 0), RegVariant(4));
}

// GetRegValue drops the status QueryValue would report and returns def whatever the cause of the
// failure.
TEST_F(RegistryTest, GetRegValueGivesTheDefaultForEveryFailure) {
  ScopedRegistryFile reg(WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"Bin\"=hex:01\r\n"));
  const RegVariant def(std::string("default"));
  EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, "Software\\Nobody", "X", def), def);  // missing key
  EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, kOrvane, "X", def), def);             // missing value
  EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, kOrvane, "Bin", def), def);           // unsupported type
  EXPECT_EQ(GetRegValue(0x1234u, kOrvane, "Bin", def), def);                      // unknown root
}

TEST_F(RegistryTest, QueryValueReportsStatusCodesAndLeavesTheValueOnFailure) {
  ScopedRegistryFile reg(WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"Bin\"=hex:01\r\n"));
  RegVariant value(std::string("untouched"));
  EXPECT_EQ(QueryValue(HKEY_LOCAL_MACHINE, "Software\\Nobody", "X", value), kRegFileNotFound);
  EXPECT_EQ(QueryValue(HKEY_LOCAL_MACHINE, kOrvane, "X", value), kRegReadFailed);
  EXPECT_EQ(QueryValue(HKEY_LOCAL_MACHINE, kOrvane, "Bin", value), kRegUnsupportedType);
  // QueryValue writes the value only on success, so after three failures it still holds what the
  // caller put in it.
  EXPECT_EQ(value, RegVariant(std::string("untouched")));
}

TEST_F(RegistryTest, EnumValuesListsEveryValueOfAKeyWithItsSpellingTypeAndStatus) {
  ScopedRegistryFile reg(
      WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Limits]\r\n"
                    "\"editor\"=dword:00000002\r\n\"Calc\"=\"3\"\r\n\"Bin\"=hex:01\r\n@=dword:00000001\r\n"
                    "\"EDITOR\"=dword:00000005\r\n\"Gone\"=dword:00000001\r\n\"Gone\"=-\r\n"));
  std::vector<RegNamedValue> values;
  // Key names match without regard to letter case, so the lowercase request finds the section
  // spelled Limits.
  ASSERT_EQ(EnumValues(HKEY_LOCAL_MACHINE, "software\\orvane\\LIMITS", values), kRegSuccess);
  // Seven value lines give four entries. editor and EDITOR fold to one name, Gone is removed by
  // its later =- line, and Bin is kept with an error status rather than dropped.
  ASSERT_EQ(values.size(), 4u);
  // Sorted by folded name; the unnamed value first. A later line for the same name (any case)
  // replaces the earlier one and brings its own spelling.
  EXPECT_EQ(values[0].name, "");
  EXPECT_EQ(values[0].value, RegVariant(1));
  EXPECT_EQ(values[1].name, "Bin");
  EXPECT_EQ(values[1].status, kRegUnsupportedType);
  // An entry whose type is unsupported carries an empty value beside its status.
  EXPECT_EQ(values[1].value, RegVariant());
  EXPECT_EQ(values[2].name, "Calc");
  EXPECT_EQ(values[2].type, REG_SZ);
  EXPECT_EQ(values[2].value, RegVariant(std::string("3")));
  EXPECT_EQ(values[3].name, "EDITOR");
  EXPECT_EQ(values[3].type, REG_DWORD);
  EXPECT_EQ(values[3].status, kRegSuccess);
  EXPECT_EQ(values[3].value, RegVariant(5));

  // On a missing key, EnumValues empties the vector it was given, so the four earlier entries are
  // gone.
  EXPECT_EQ(EnumValues(HKEY_LOCAL_MACHINE, "Software\\Nobody", values), kRegFileNotFound);
  EXPECT_TRUE(values.empty());
}

TEST_F(RegistryTest, MissingOrUnreadableFilesAreMissingKeys) {
  std::string missing = dir_.Path("absent.reg");
  std::string directory = dir_.path();
  std::string fifo = dir_.Path("fifo.reg");
  // An absent path, a directory and a FIFO are none of them readable as a registry file. Each must
  // act as a missing key, and the FIFO read must return rather than wait for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {missing, directory, fifo}) {
    ScopedRegistryFile reg(path);
    RegVariant value;
    EXPECT_EQ(QueryValue(HKEY_LOCAL_MACHINE, kOrvane, "A", value), kRegFileNotFound) << path;
    EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, kOrvane, "A", 7), RegVariant(7)) << path;
  }
}

TEST_F(RegistryTest, TheFileIsReadAfreshForEveryQuery) {
  std::string path = WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"A\"=\"one\"\r\n");
  ScopedRegistryFile reg(path);
  EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, kOrvane, "A", 0), RegVariant(std::string("one")));
  // Same size, same inode, likely the same modification time: the new content must still be seen.
  WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"A\"=\"two\"\r\n");
  EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, kOrvane, "A", 0), RegVariant(std::string("two")));
  std::filesystem::remove(path);
  // Once the file is gone, the lookup fails and the default 0 comes back.
  EXPECT_EQ(GetRegValue(HKEY_LOCAL_MACHINE, kOrvane, "A", 0), RegVariant(0));
}

TEST_F(RegistryTest, TheFileComesFromTheSettingThenTheEnvironmentThenTheDefault) {
  // The variable is saved first and restored at the end. If it was unset, it stays unset after the
  // unsetenv below.
  const char* saved = std::getenv("VENDRAKE_REGISTRY");
  std::string savedValue = saved ? saved : "";
  ::setenv("VENDRAKE_REGISTRY", "/from/env.reg", 1);
  EXPECT_EQ(RegistryFile(), "/from/env.reg");
  {
    // An explicit setting takes precedence over the environment, but only while the scoped object
    // lives.
    ScopedRegistryFile reg("/from/option.reg");
    EXPECT_EQ(RegistryFile(), "/from/option.reg");
  }
  ::unsetenv("VENDRAKE_REGISTRY");
  // With neither a setting nor the variable, the fixed default path is used.
  EXPECT_EQ(RegistryFile(), "/etc/vendrake/vendrake.reg");
  if (saved) ::setenv("VENDRAKE_REGISTRY", savedValue.c_str(), 1);
}

struct ClngCase {
  RegVariant in;
  int32_t out;
};

class ClngConverts : public ::testing::TestWithParam<ClngCase> {};

TEST_P(ClngConverts, NumbersAndDecimalTexts) { EXPECT_EQ(ToInt32(GetParam().in), GetParam().out); }

INSTANTIATE_TEST_SUITE_P(Cases, ClngConverts,
                         ::testing::Values(ClngCase{int32_t{-1}, -1}, ClngCase{std::string("12"), 12},
                                           ClngCase{std::string(" 7 "), 7}, ClngCase{std::string("-3"), -3},
                                           ClngCase{std::string("+4"), 4}, ClngCase{std::string("2.5"), 2},
                                           ClngCase{std::string("3.5"), 4}, ClngCase{std::string("3.51"), 4},
                                           ClngCase{std::string("-2.6"), -3},
                                           ClngCase{std::string("2147483647"), 2147483647},
                                           ClngCase{std::string("-2147483648"), INT32_MIN},
                                           ClngCase{RegVariant(), 0}));

struct ClngFailure {
  std::string in;
  int32_t error;
};

class ClngFails : public ::testing::TestWithParam<ClngFailure> {};

// Every bad text must throw a ServiceError; reaching the next line means nothing was thrown, which
// fails the case.
TEST_P(ClngFails, WithTypeMismatchOrOverflow) {
  try {
    ToInt32(GetParam().in);
    ADD_FAILURE() << "no error for " << GetParam().in;
  } catch (const ServiceError& e) {
    EXPECT_EQ(e.number, GetParam().error) << GetParam().in;
  }
}

// Text that is empty or not a complete number is a type mismatch. A number past the int32 range,
// even by one as in 2147483648, is an overflow.
INSTANTIATE_TEST_SUITE_P(Cases, ClngFails,
                         ::testing::Values(ClngFailure{"", err::kTypeMismatch},
                                           ClngFailure{"abc", err::kTypeMismatch},
                                           ClngFailure{"1x", err::kTypeMismatch},
                                           ClngFailure{"-", err::kTypeMismatch},
                                           ClngFailure{"2147483648", err::kOverflow},
                                           ClngFailure{"99999999999999999999", err::kOverflow}));

// ToText writes numbers in decimal with their sign and turns an empty variant into empty text.
TEST(Cstr, GivesTheTextForm) {
  EXPECT_EQ(ToText(RegVariant(std::string("x"))), "x");
  EXPECT_EQ(ToText(RegVariant(-5)), "-5");
  EXPECT_EQ(ToText(RegVariant()), "");
}

}  // namespace
}  // namespace vendrake
