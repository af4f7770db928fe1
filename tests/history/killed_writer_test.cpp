// A service killed while it records a flood of changes leaves a sound file that holds every change
// up to its last batch. The writer is a child process that records a flood and reports each batch
// it wrote on a pipe; the test kills it with SIGKILL at a random moment, again and again, and then
// checks the file with SQLite's own integrity check.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "history/history_recorder.h"
#include "history/sqlite_db.h"
#include "history_fixture.h"

namespace vendrake::history {
namespace {

using testing::TempDir;

// The child: records rising counts of 20 applications, 100,000 a second at most, and writes, after every
// batch, the number of changes that batch covered (all changes before it) to fd. Bounded: it stops
// by itself after 30 seconds.
[[noreturn]] void Flood(const std::string& file, int fd) {
  RecorderOptions options;
  options.file = file;
  options.notify = [](const std::string&) {};
  HistoryRecorder recorder(options);
  recorder.OnServiceStarted();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int64_t changes = 0;
  int64_t lastWrite = recorder.lastWriteMs();
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 200; ++i, ++changes) {
      CountChange c{"App" + std::to_string(changes % 20), "10.0.0.1", 0, static_cast<int32_t>(changes / 20 + 1), 0};
      c.netCount = c.newCount;
      recorder.OnCensusChanged(std::span<const CountChange>(&c, 1));
    }
    recorder.Tick(recorder.Now());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (recorder.lastWriteMs() != lastWrite) {
      lastWrite = recorder.lastWriteMs();
      if (::write(fd, &changes, sizeof changes) != sizeof changes) _exit(3);
    }
  }
  _exit(0);
}

TEST(KilledWriter, EveryKillLeavesASoundFileWithEveryChangeUpToTheLastBatch) {
  TempDir dir;
  const std::string file = dir.Path("history.db");
  std::mt19937 random(12);
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      Flood(file, fds[1]);
    }
    ::close(fds[1]);
    // Let it write a few batches, then kill it at some moment within a batch.
    int64_t batches = 0, covered = 0, value = 0;
    const int wanted = 2 + static_cast<int>(random() % 2);
    while (batches < wanted && ::read(fds[0], &value, sizeof value) == sizeof value) {
      covered = value;
      ++batches;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 900));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Batches reported after the ones counted above were written too.
    while (::read(fds[0], &value, sizeof value) == sizeof value) covered = value;
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer ended before it was killed";
    ASSERT_GE(batches, 2);

    Database db;
    db.Open(file, false);
    EXPECT_EQ(db.QueryText("PRAGMA integrity_check"), "ok");
    // This round's rows: the last change of each application that a reported batch covered is
    // there (counts only rise, so it is the highest count of this round's session).
    const int64_t sessionStart = db.QueryInt("SELECT MAX(started_ms) FROM sessions");
    for (int64_t app = 0; app < 20 && app < covered; ++app) {
      const int64_t last = covered - 1 - (covered - 1 - app) % 20;
      Statement highest = db.Prepare(
          "SELECT MAX(n.count) FROM net_counts n JOIN applications a ON a.id = n.app"
          " WHERE a.name = ?1 AND n.at_ms >= ?2");
      highest.Bind(1, "App" + std::to_string(app)).Bind(2, sessionStart);
      ASSERT_TRUE(highest.Step());
      EXPECT_GE(highest.Int(0), last / 20 + 1) << "App" << app;
    }
    EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM machine_counts"), db.QueryInt("SELECT COUNT(*) FROM net_counts"));
  }
}

}  // namespace
}  // namespace vendrake::history
