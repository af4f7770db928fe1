// The history's files in a folder that others may write: a link or a second name planted where the
// lock or the file will be is refused, not written through; the files are made private, and an
// old file readable by everyone is made private when it is opened.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "history_fixture.h"

namespace vendrake::history {
namespace {

using testing::FakeClock;
using testing::NotesSaying;
using testing::TempDir;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PrivateFiles, ALinkAtTheLockTheFileOrItsLogIsRefusedAndNothingIsWrittenThroughIt) {
  struct Case {
    const char* planted;  // where the link is put, beside history.db
    bool hardLink;
  };
  const Case cases[] = {
      {"history.db.lock", false},    {"history.db", false},     {"history.db-wal", false},
      {"history.db-journal", false}, {"history.db.lock", true}, {"history.db", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.planted) + (c.hardLink ? " (hard link)" : " (symbolic link)"));
    TempDir dir;
    const std::string victim = dir.Path("victim");
    { std::ofstream(victim) << "precious\n"; }
    const std::string planted = dir.Path(c.planted);
    ASSERT_EQ(
        c.hardLink ? ::link(victim.c_str(), planted.c_str()) : ::symlink(victim.c_str(), planted.c_str()), 0);
    FakeClock clock;
    std::vector<std::string> notes;
    auto recorder = testing::MakeRecorder(dir.Path("history.db"), clock, notes);
    recorder->OnServiceStarted();
    recorder->Tick(clock.now + 2000);
    EXPECT_EQ(recorder->Store(), nullptr);
    EXPECT_FALSE(recorder->Recording());
    EXPECT_EQ(NotesSaying(notes, c.hardLink ? "has other names" : "is a symbolic link"), 1u)
        << (notes.empty() ? "" : notes.back());
    EXPECT_EQ(Contents(victim), "precious\n");
  }
}

TEST(PrivateFiles, ALinkToAFileThatDoesNotExistMakesNoFile) {
  TempDir dir;
  ASSERT_EQ(::symlink(dir.Path("made-by-root").c_str(), dir.Path("history.db").c_str()), 0);
  FakeClock clock;
  std::vector<std::string> notes;
  auto recorder = testing::MakeRecorder(dir.Path("history.db"), clock, notes);
  EXPECT_EQ(recorder->Store(), nullptr);
  EXPECT_NE(::access(dir.Path("made-by-root").c_str(), F_OK), 0);
}

TEST(PrivateFiles, TheFilesAreMadePrivateAndGivenTheReadersGroup) {
  TempDir dir;
  const std::string file = dir.Path("history.db");
  // An old file readable by everyone, as an earlier version made it.
  {
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0644);
    ::close(fd);
  }
  // A group of the system other than this process's, where this process may give one (root).
  std::string groupName;
  gid_t gid = 0;
  if (::geteuid() == 0) {
    setgrent();
    while (group* g = getgrent()) {
      if (g->gr_gid != ::getegid()) {
        groupName = g->gr_name;
        gid = g->gr_gid;
        break;
      }
    }
    endgrent();
  }
  FakeClock clock;
  std::vector<std::string> notes;
  RecorderOptions options = testing::TestOptions(file, clock, notes);
  options.store.readersGroup = groupName;
  HistoryRecorder recorder(options);
  recorder.OnServiceStarted();
  recorder.Tick(clock.now + 2000);
  ASSERT_NE(recorder.Store(), nullptr) << (notes.empty() ? "" : notes.back());
  for (const char* name : {"history.db", "history.db.lock", "history.db-wal", "history.db-shm"}) {
    SCOPED_TRACE(name);
    struct stat st {};
    ASSERT_EQ(::lstat(dir.Path(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0037, 0u) << std::oct << (st.st_mode & 07777);
    if (!groupName.empty()) {
      EXPECT_EQ(st.st_gid, gid);
    }
  }
  // A new file is made 0640 from its first byte.
  TempDir other;
  HistoryRecorder fresh(testing::TestOptions(other.Path("new.db"), clock, notes));
  ASSERT_NE(fresh.Store(), nullptr);
  EXPECT_EQ(ModeOf(other.Path("new.db")) & 0037, 0u);
  EXPECT_EQ(ModeOf(other.Path("new.db.lock")) & 0037, 0u);
}

}  // namespace
}  // namespace vendrake::history
