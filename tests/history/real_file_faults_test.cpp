// The faults of a real file system, made in a private mount namespace (needs root; skipped
// without): a small tmpfs that fills up, and the same tmpfs made read-only. The census goes on in
// each case, the recorder says what happened once, and records again when it can.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "history_fixture.h"

namespace vendrake::history {
namespace {

using testing::FakeClock;
using testing::TempDir;

// Runs check in a child process with a mount namespace of its own and a tmpfs of sizeKb at dir;
// the child's exit status is the number of failed checks (77 when the namespace cannot be made).
template <typename Check>
int InPrivateTmpfs(const std::string& dir, int sizeKb, Check check) {
  pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(sizeKb) + "k").c_str()) != 0) {
      _exit(77);
    }
    _exit(check());
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

int Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

bool Says(const std::vector<std::string>& notes, const std::string& part) {
  for (const std::string& n : notes)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

TEST(RealFileFaults, AFullTmpfsIsSaidOnceTheCensusGoesOnAndRecordingResumesWhenThereIsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  int failures = InPrivateTmpfs(dir.path(), 256, [&] {
    FakeClock clock;
    std::vector<std::string> notes;
    auto recorder = testing::MakeRecorder(dir.path() + "/history.db", clock, notes);
    recorder->OnServiceStarted();
    int failed = 0;
    // Rising counts of many applications until the disk is full (bounded: 200 seconds of them).
    for (int second = 0; second < 200 && recorder->Recording(); ++second) {
      for (int i = 0; i < 500; ++i) {
        CountChange c{"Application" + std::to_string(i), "10.0.0.1", 0, second + 1, second + 1};
        recorder->OnCensusChanged(std::span<const CountChange>(&c, 1));
      }
      clock.now += 1000;
      recorder->Tick(clock.now);
    }
    if (recorder->Recording()) failed += Fail("the tmpfs never filled up");
    if (notes.size() != 1 || !Says(notes, "the disk is full")) {
      failed += Fail("notes: " + (notes.empty() ? std::string("none") : notes[0]));
    }
    // The census goes on, and the fault is not said again at the retries (a retry may find room
    // for a moment, and say so).
    for (int i = 0; i < 200; ++i) {
      CountChange c{"Editor", "10.0.0.2", 0, i % 5, i % 5};
      recorder->OnCensusChanged(std::span<const CountChange>(&c, 1));
      clock.now += 1000;
      recorder->Tick(clock.now);
    }
    int full = 0;
    for (const std::string& note : notes) full += note.find("the disk is full") != std::string::npos;
    if (full != 1) failed += Fail("said more than once: " + notes.back());
    // Room again: the recorder records at its next try and says so.
    if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT, "size=65536k") != 0) return failed + Fail("remount");
    clock.now += HistoryRecorder::kRetryMs;
    recorder->Tick(clock.now);
    if (!recorder->Recording()) failed += Fail("not recording after room was made: " + recorder->Fault());
    if (!Says(notes, "again")) failed += Fail("recovery not said");
    return failed;
  });
  if (failures == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(failures, 0);
}

TEST(RealFileFaults, AReadOnlyFileSystemIsSaidOnceAndRecordingResumesWhenItIsWritable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  TempDir dir;
  int failures = InPrivateTmpfs(dir.path(), 4096, [&] {
    FakeClock clock;
    std::vector<std::string> notes;
    int failed = 0;
    { testing::MakeRecorder(dir.path() + "/history.db", clock, notes); }  // the file exists
    if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) return Fail("remount ro");
    auto recorder = testing::MakeRecorder(dir.path() + "/history.db", clock, notes);
    recorder->OnServiceStarted();
    for (int i = 0; i < 100; ++i) {
      CountChange c{"Editor", "10.0.0.2", 0, i % 5, i % 5};
      recorder->OnCensusChanged(std::span<const CountChange>(&c, 1));
      clock.now += 1000;
      recorder->Tick(clock.now);
    }
    if (notes.size() != 1 || !Says(notes, "Read-only file system")) {
      failed += Fail("notes: " + (notes.empty() ? std::string("none") : notes[0]));
    }
    if (::mount(nullptr, dir.path().c_str(), nullptr, MS_REMOUNT, nullptr) != 0) return failed + Fail("remount rw");
    clock.now += HistoryRecorder::kRetryMs;
    recorder->Tick(clock.now);
    if (!recorder->Recording()) failed += Fail("not recording after the file system became writable");
    return failed;
  });
  if (failures == 77) GTEST_SKIP() << "no mount namespace here";
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace vendrake::history
