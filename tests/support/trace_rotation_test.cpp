// The installed logrotate configuration and the trace log: logrotate renames the log, and the
// next entry starts a new file, with nothing lost and no signal to the service.
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "support/registry.h"
#include "support/trace.h"
#include "temp_files.h"

namespace vendrake {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::RegFileText;
using testing::TempDir;

constexpr const char* kLogrotate = "/usr/sbin/logrotate";

// The installed configuration with the log's directory moved to dir.
std::string ConfigFor(const std::string& dir) {
  // Only the first occurrence of the installed log directory is replaced; if it is absent the text
  // comes back unchanged, and the assertion in the test then fails instead of rotating the wrong
  // file.
  std::string config = ReadBytes(VENDRAKE_LOGROTATE_CONF);
  const std::string installed = "/var/log/vendrake/";
  size_t at = config.find(installed);
  if (at != std::string::npos) config.replace(at, installed.size(), dir + "/");
  return config;
}

// The test points the trace at a temporary directory, writes one entry, runs logrotate on a copy
// of the installed configuration, then writes again and checks which file holds each entry.
TEST(TraceRotation, LogrotateRenamesTheLogAndTheNextEntryStartsANewFile) {
  if (!Exists(kLogrotate)) GTEST_SKIP() << "logrotate is not installed (scripts/install-deps.sh)";
  TempDir dir;
  // The rewritten configuration must name the log inside the temporary directory and open its
  // block, or logrotate would leave the test's log alone.
  ASSERT_NE(ConfigFor(dir.path()).find(dir.path() + "/Vendrake_LOG.txt {"), std::string::npos)
      << "the configuration does not name the trace log";
  const std::string config = dir.Write("vendrake.logrotate", ConfigFor(dir.path()));
  SetRegistryFile(dir.Write(
      "vendrake.reg",
      RegFileText("[HKEY_LOCAL_MACHINE\\Software\\Orvane]\r\n\"LogFilesDir\"=\"" + dir.path() + "\"\r\n")));
  // The trace keeps its open state for the whole process, so it is reset first; otherwise an
  // earlier open would make this TraceOpen change nothing.
  TraceResetForTesting();
  TraceOpen("3.61.02", 1, "Vendrake_LOG.txt", "Vendrake");
  TraceWrite(1, "before the rotation", "10.0.0.7");

  // --force rotates whatever the log's size or age, and the private --state file keeps the run
  // away from the system's own state file.
  const std::string command =
      std::string(kLogrotate) + " --force --state " + dir.Path("state") + " " + config;
  int status = std::system(command.c_str());
  // std::system returns a wait status, so the exit code is read only after WIFEXITED confirms a
  // normal exit.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  ASSERT_TRUE(Exists(dir.Path("Vendrake_LOG.txt.1"))) << "the log was not rotated";
  // The log's name must be free after the rotation, so the file read below can only have been
  // created by the next TraceWrite.
  EXPECT_FALSE(Exists(dir.Path("Vendrake_LOG.txt")));

  TraceWrite(1, "after the rotation", "10.0.0.7");
  const std::string rotated = ReadBytes(dir.Path("Vendrake_LOG.txt.1"));
  const std::string current = ReadBytes(dir.Path("Vendrake_LOG.txt"));
  EXPECT_NE(rotated.find("before the rotation"), std::string::npos);
  EXPECT_EQ(rotated.find("after the rotation"), std::string::npos);
  EXPECT_NE(current.find("after the rotation"), std::string::npos);
  // Reset the trace and drop the registry file, so later tests start with no open log and the
  // default registry.
  TraceResetForTesting();
  SetRegistryFile(std::nullopt);
}

}  // namespace
}  // namespace vendrake
