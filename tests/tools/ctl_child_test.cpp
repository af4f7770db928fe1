// How `vendrakectl run` finds its command and reports the command's end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "ctl/child.h"

namespace vendrake::ctl {
namespace {

namespace fs = std::filesystem;

// Builds a temporary tree: tool is executable in both a and b, plain only in b, locked only
// without execute permission in a, and b/subdir is a directory.
class FindProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in pattern itself, which is why pattern is then copied into
    // dir_.
    char pattern[] = "/tmp/vendrake-path-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
    fs::create_directories(dir_ / "b" / "subdir");
    MakeFile(dir_ / "a" / "plain", 0644);
    MakeFile(dir_ / "b" / "plain", 0755);
    MakeFile(dir_ / "a" / "tool", 0755);
    MakeFile(dir_ / "b" / "tool", 0755);
    MakeFile(dir_ / "a" / "locked", 0644);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // chmod sets the mode exactly after the file is written, whatever the umask did when it was
  // created.
  static void MakeFile(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    chmod(p.c_str(), mode);
  }
  std::string Path(const std::string& tail) const { return (dir_ / tail).string(); }

  fs::path dir_;
};

TEST_F(FindProgramTest, SearchesThePathInOrderAndSkipsWhatCannotBeExecuted) {
  struct Case {
    std::string name;
    std::string path;
    std::string found;
    int error;
  };
  // The search order is a first, then b.
  const std::string both = Path("a") + ":" + Path("b");
  const Case cases[] = {
      {"tool", both, Path("a") + "/tool", 0},
      {"plain", both, Path("b") + "/plain", 0},  // the first one is not executable
      {"locked", both, "", EACCES},
      {"subdir", both, "", EACCES},  // a directory is found but cannot run
      {"absent", both, "", ENOENT},
      {"", both, "", ENOENT},
      {Path("a") + "/tool", "", Path("a") + "/tool", 0},  // a name with "/" is taken as it is
      {Path("a") + "/locked", both, "", EACCES},
      {Path("a") + "/absent", both, "", ENOENT},
      {Path("b"), both, "", EISDIR},
  };
  for (const Case& c : cases) {
    // error starts at -1 so that each case shows FindProgram set it, to 0 on success too.
    int error = -1;
    EXPECT_EQ(FindProgram(c.name, c.path, error), c.found) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(FindProgramTest, EmptyPathEntryIsTheCurrentDirectory) {
  fs::path before = fs::current_path();
  fs::current_path(dir_ / "a");
  int error = -1;
  // The empty entry after the colon stands for the current directory, so tool is found there and
  // returned as "./tool".
  std::string found = FindProgram("tool", "/nonexistent-dir:", error);
  // The old working directory is restored before the checks, so a failing check cannot leave the
  // process in the temporary tree.
  fs::current_path(before);
  EXPECT_EQ(found, "./tool");
  EXPECT_EQ(error, 0);
}

// An exit code sits in bits 8 to 15 of the wait status, so 3 << 8 gives 3; a bare signal number is
// a death by that signal, so SIGTERM gives 128 + SIGTERM.
TEST(ShellStatus, IsTheExitCodeOr128PlusTheSignal) {
  EXPECT_EQ(ShellStatus(0), 0);
  EXPECT_EQ(ShellStatus(3 << 8), 3);
  EXPECT_EQ(ShellStatus(255 << 8), 255);
  EXPECT_EQ(ShellStatus(SIGTERM), 128 + SIGTERM);
  EXPECT_EQ(ShellStatus(SIGKILL), 128 + SIGKILL);
}

TEST(Child, PassesArgumentsAndReturnsTheExitCode) {
  // In sh -c, the word after the script is $0 and the next is $1, so the script exits with 42.
  Child child("/bin/sh", {"sh", "-c", "exit $1", "sh", "42"});
  ASSERT_TRUE(child.Started());
  EXPECT_EQ(child.Wait(), 42);
}

TEST(Child, ProgramThatCannotBeExecutedIsReportedWithItsError) {
  char pattern[] = "/tmp/vendrake-exec-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  std::string bogus = std::string(pattern) + "/bogus";
  // The file is executable but is no valid program, so exec fails with ENOEXEC; Child then reports
  // that it did not start and keeps that error.
  std::ofstream(bogus) << "\x7f"
                       << "ELF but not really";
  chmod(bogus.c_str(), 0755);
  Child child(bogus, {"bogus"});
  EXPECT_FALSE(child.Started());
  EXPECT_EQ(child.ExecError(), ENOEXEC);
  fs::remove_all(pattern);
}

}  // namespace
}  // namespace vendrake::ctl
