// The history's settings in the registry file, and who runs a process.
#include <gtest/gtest.h>
#include <unistd.h>

#include "history/history_settings.h"
#include "history/process_identity.h"
#include "temp_files.h"

namespace vendrake::history {
namespace {

using vendrake::testing::RegFileText;
using vendrake::testing::ScopedRegistryFile;

// Each case writes a registry file under the Orvane key with the given values and checks both
// settings read from it. The third case shows that value names match whatever their case. Days
// fall back to 400 when the value is absent, zero, negative or text that is not a number, and text
// holding a number is accepted. A file name that is empty or not text gives an empty file name.
TEST(HistorySettings, TheFileAndTheDaysAreReadFromTheOrvaneKey) {
  struct Case {
    const char* values;
    std::string file;
    int32_t days;
  };
  // The expected file and days pair with the values text of each case; an empty values text leaves
  // the key with no values at all.
  const Case cases[] = {
      {"", "", 400},
      {"\"HistoryFile\"=\"/var/lib/vendrake/history.db\"\r\n", "/var/lib/vendrake/history.db", 400},
      {"\"historyfile\"=\"/x.db\"\r\n\"HISTORYDAYS\"=dword:0000001e\r\n", "/x.db", 30},
      {"\"HistoryFile\"=\"\"\r\n", "", 400},                // empty: no history
      {"\"HistoryFile\"=dword:00000001\r\n", "", 400},      // not text: no history
      {"\"HistoryDays\"=dword:00000000\r\n", "", 400},      // below 1: the default
      {"\"HistoryDays\"=dword:ffffffff\r\n", "", 400},      // -1
      {"\"HistoryDays\"=\"90\"\r\n", "", 90},               // text holding a number
      {"\"HistoryDays\"=\"ninety\"\r\n", "", 400},          // text that is not one
      {"\"HistoryDays\"=dword:7fffffff\r\n", "", kMaxHistoryDays},
  };
  vendrake::testing::TempDir dir;
  // The registry object lives only for one pass of this loop, and each pass rewrites the same file
  // name, so every read sees only the text built from this case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    // The key header comes first and the case's values follow it, so each value belongs to the
    // Orvane key.
    ScopedRegistryFile registry(
        dir.Write("vendrake.reg", RegFileText(std::string("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n") + c.values)));
    EXPECT_EQ(HistoryFileSetting(), c.file);
    EXPECT_EQ(HistoryDaysSetting(), c.days);
  }
}

// With no values the defaults are a 1024 MiB cap, 256 command bytes, 1000 instances per user hour,
// secrets not kept and readers group "vendrake". Out-of-range sizes are clamped or replaced: -1
// megabytes gives the default, a huge count gives kMaxHistoryMaxMegabytes, and a large command
// size gives 4096. An empty group stays empty rather than taking the default, and zero is kept as
// zero for each numeric bound.
TEST(HistorySettings, TheBoundsAreReadWithTheirDefaultsAndLimits) {
  struct Case {
    const char* values;
    int64_t maxBytes;
    int32_t commandBytes;
    int32_t perUserHour;
    bool keepSecrets;
    std::string group;
  };
  // The setting is in megabytes and the bound in bytes, so "64" is expected as 64 * 1048576 =
  // 67108864.
  constexpr int64_t kMiB = 1024 * 1024;
  const Case cases[] = {
      {"", 1024 * kMiB, 256, 1000, false, "vendrake"},
      {"\"HistoryMaxMegabytes\"=dword:00000000\r\n", 0, 256, 1000, false, "vendrake"},  // 0 lifts it
      {"\"HistoryMaxMegabytes\"=\"64\"\r\n", 64 * kMiB, 256, 1000, false, "vendrake"},
      {"\"HistoryMaxMegabytes\"=dword:ffffffff\r\n", 1024 * kMiB, 256, 1000, false, "vendrake"},  // -1
      {"\"HistoryMaxMegabytes\"=dword:7fffffff\r\n", kMaxHistoryMaxMegabytes * kMiB, 256, 1000, false,
       "vendrake"},
      {"\"HistoryCommandBytes\"=dword:00000000\r\n", 1024 * kMiB, 0, 1000, false, "vendrake"},
      {"\"HistoryCommandBytes\"=dword:00100000\r\n", 1024 * kMiB, 4096, 1000, false, "vendrake"},
      {"\"HistoryCommandBytes\"=\"many\"\r\n", 1024 * kMiB, 256, 1000, false, "vendrake"},
      {"\"HistoryInstancesPerUserHour\"=dword:00000000\r\n", 1024 * kMiB, 256, 0, false, "vendrake"},
      {"\"HistoryInstancesPerUserHour\"=dword:00000032\r\n", 1024 * kMiB, 256, 50, false, "vendrake"},
      {"\"HistoryKeepSecrets\"=dword:00000001\r\n", 1024 * kMiB, 256, 1000, true, "vendrake"},
      {"\"HistoryGroup\"=\"\"\r\n", 1024 * kMiB, 256, 1000, false, ""},
      {"\"HistoryGroup\"=\"adm\"\r\n", 1024 * kMiB, 256, 1000, false, "adm"},
  };
  vendrake::testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    ScopedRegistryFile registry(dir.Write(
        "vendrake.reg", RegFileText(std::string("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n") + c.values)));
    // All five bounds come from one read of the key.
    HistoryBounds bounds = HistoryBoundsSetting();
    EXPECT_EQ(bounds.maxBytes, c.maxBytes);
    EXPECT_EQ(bounds.commandBytes, c.commandBytes);
    EXPECT_EQ(bounds.instancesPerUserHour, c.perUserHour);
    EXPECT_EQ(bounds.keepSecrets, c.keepSecrets);
    EXPECT_EQ(bounds.readersGroup, c.group);
  }
}

// The fake process tree stands in for /proc. pid 41 has NUL-separated arguments joined with single
// spaces, and an argument holding a space is kept unquoted. pid 42 has an empty cmdline, so the
// result falls back to comm without its newline and in brackets. pid 43 is cut to
// kMaxCommandBytes, and pid 44 has no files at all, which gives an empty string.
TEST(ProcessIdentity, TheCommandLineJoinsTheArgumentsAndFallsBackToTheName) {
  vendrake::testing::TempDir proc;
  // The explicit length is needed because the literal holds NULs, and construction from a bare
  // char pointer would stop at the first one: 16 + 7 + 8 = 31 bytes.
  proc.Write("41/cmdline", std::string("/usr/bin/editor\0--file\0a b.txt\0", 31));
  proc.Write("42/cmdline", "");
  proc.Write("42/comm", "kworker\n");
  proc.Write("43/cmdline", std::string(10000, 'x'));
  EXPECT_EQ(CommandLine(41, proc.path()), "/usr/bin/editor --file a b.txt");
  EXPECT_EQ(CommandLine(42, proc.path()), "[kworker]");
  EXPECT_EQ(CommandLine(43, proc.path()).size(), kMaxCommandBytes);
  EXPECT_EQ(CommandLine(44, proc.path()), "");
}

// This test reads the real system: uid 0 must map to root, an unused uid gives an empty name, and
// the running test binary's own command line must contain its name.
TEST(ProcessIdentity, ThisProcessAndItsUserAreFound) {
  EXPECT_EQ(UserName(0), "root");
  EXPECT_EQ(UserName(4000000000u), "");
  EXPECT_NE(CommandLine(static_cast<uint32_t>(::getpid())).find("history_test"), std::string::npos);
}

}  // namespace
}  // namespace vendrake::history
