// A history file that cannot be used never stops the census: the recorder says so once, goes on
// without history, tries again now and then, and the time it could not write is a period the
// history did not see.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "faulty_vfs.h"
#include "history/usage_report.h"
#include "history_fixture.h"
#include "support/trace.h"

namespace vendrake::history {
namespace {

using testing::FakeClock;
using testing::kT0;
using testing::TempDir;

void Change(HistoryRecorder& recorder, const std::string& app, int32_t count) {
  CountChange change = testing::NetChange(app, count);
  recorder.OnCensusChanged(std::span<const CountChange>(&change, 1));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class FileFaults : public ::testing::Test {
 protected:
  void SetUp() override { testing::RegisterFaultyVfs(); }
  void TearDown() override {
    testing::SetWriteFault(SQLITE_OK);
    testing::SetReadOnly(false);
  }

  // Ticks every second from the clock's now for ms.
  void Run(HistoryRecorder& recorder, int64_t ms) {
    for (int64_t end = clock_.now + ms; clock_.now < end;) {
      clock_.now += 1000;
      recorder.Tick(clock_.now);
    }
  }

  TempDir dir_;
  FakeClock clock_;
  std::vector<std::string> notes_;
};

TEST_F(FileFaults, AMissingDirectoryIsSaidOnceAndTheFileIsUsedWhenItAppears) {
  std::string file = dir_.Path("state/history.db");
  auto recorder = testing::MakeRecorder(file, clock_, notes_);
  recorder->OnServiceStarted();
  Change(*recorder, "Editor", 2);  // the census goes on
  Run(*recorder, 3 * HistoryRecorder::kRetryMs);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(Contains(notes_[0], file)) << notes_[0];
  EXPECT_TRUE(Contains(notes_[0], "does not exist")) << notes_[0];
  EXPECT_TRUE(Contains(notes_[0], "goes on without history")) << notes_[0];
  EXPECT_EQ(recorder->Store(), nullptr);

  std::filesystem::create_directory(dir_.Path("state"));
  const int64_t appeared = clock_.now;
  Run(*recorder, HistoryRecorder::kRetryMs);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_TRUE(Contains(notes_[1], "again")) << notes_[1];
  ASSERT_NE(recorder->Store(), nullptr);
  // The census as it stood when the file became usable is its first row.
  std::optional<ApplicationRef> app = recorder->Store()->Application("Editor");
  ASSERT_TRUE(app);
  std::vector<CountRow> rows = recorder->Store()->NetCounts(app->id, kT0, clock_.now + 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].count, 2);
  EXPECT_GT(rows[0].atMs, appeared);
  EXPECT_LE(rows[0].atMs, appeared + HistoryRecorder::kRetryMs);
}

TEST_F(FileFaults, AFullDiskLosesOnlyTheStretchItLastedAndKeepsWhoRanWhat) {
  std::string file = dir_.Path("history.db");
  auto recorder = testing::MakeRecorder(file, clock_, notes_, testing::kFaultyVfs);
  recorder->OnServiceStarted();
  Change(*recorder, "Editor", 1);
  Run(*recorder, 5000);
  const int64_t fullFrom = clock_.now;

  testing::SetWriteFault(SQLITE_FULL);
  Change(*recorder, "Editor", 4);
  InstanceRecord instance;
  instance.application = "Editor";
  instance.handle = 1;
  instance.user = "ann";
  recorder->OnInstanceStarted(instance);
  Run(*recorder, 2 * HistoryRecorder::kRetryMs);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(Contains(notes_[0], "the disk is full")) << notes_[0];
  // Said once, but counted at every failed try, and the last batch grows old.
  const HistoryFigures during = recorder->Figures();
  EXPECT_EQ(during.writeFailures, 2u);  // the write, and the retry a minute later
  EXPECT_GE(recorder->SecondsSinceBatch(), 2 * HistoryRecorder::kRetryMs / 1000 - 1);

  testing::SetWriteFault(SQLITE_OK);
  Run(*recorder, HistoryRecorder::kRetryMs);
  ASSERT_EQ(notes_.size(), 2u);
  EXPECT_TRUE(Contains(notes_[1], "again")) << notes_[1];
  ASSERT_NE(recorder->Store(), nullptr);
  EXPECT_GT(recorder->Figures().batches, during.batches);
  EXPECT_LE(recorder->SecondsSinceBatch(), HistoryRecorder::kHeartbeatMs / 1000);
  recorder->Flush();

  ReportQuery query;
  query.boundaries = {kT0, clock_.now};
  query.applications = {"Editor"};
  UsageReport report = BuildUsageReport(*recorder->Store(), query, clock_.now);
  ASSERT_EQ(report.unseen.size(), 1u);
  EXPECT_LE(report.unseen[0].beginMs, fullFrom + 1000);
  EXPECT_GT(report.unseen[0].endMs, fullFrom + HistoryRecorder::kRetryMs);
  // The count of 4 was seen again from the recovery on: it is the peak.
  EXPECT_EQ(report.applications[0].steps[0].peak, 4);
  std::vector<InstanceRecord> instances = recorder->Store()->Instances(kT0, clock_.now + 1);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].user, "ann");
  EXPECT_EQ(instances[0].startMs, fullFrom);
}

TEST_F(FileFaults, AReadOnlyFileIsSaidOnceAndNothingThrowsIntoTheCensus) {
  std::string file = dir_.Path("history.db");
  { testing::MakeRecorder(file, clock_, notes_); }  // the file exists
  testing::SetReadOnly(true);
  auto recorder = testing::MakeRecorder(file, clock_, notes_, testing::kFaultyVfs);
  recorder->OnServiceStarted();
  for (int i = 0; i < 50; ++i) Change(*recorder, "Calc", i % 7);
  Run(*recorder, 3 * HistoryRecorder::kRetryMs);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(Contains(notes_[0], "read-only")) << notes_[0];
  EXPECT_FALSE(recorder->Recording());
}

TEST_F(FileFaults, ACorruptFileIsMovedAsideWithATimeStampAndANewOneBegins) {
  std::string file = dir_.Path("history.db");
  std::string garbage(8192, '\x5a');
  std::ofstream(file, std::ios::binary) << garbage;
  auto recorder = testing::MakeRecorder(file, clock_, notes_);
  ASSERT_NE(recorder->Store(), nullptr);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(Contains(notes_[0], "corrupt")) << notes_[0];
  // 2023-11-14 22:13:20 UTC is kT0.
  std::string aside = file + ".corrupt-20231114T221320Z";
  EXPECT_TRUE(Contains(notes_[0], aside)) << notes_[0];
  EXPECT_EQ(ReadAll(aside), garbage);
  EXPECT_EQ(recorder->Figures().filesMovedAside, 1u);
  EXPECT_EQ(recorder->Figures().writeFailures, 0u);

  recorder->OnServiceStarted();
  Change(*recorder, "Editor", 3);
  Run(*recorder, 2000);
  EXPECT_TRUE(recorder->Recording());

  // A second corrupt file found at the same second keeps the first one too.
  recorder.reset();
  std::ofstream(file, std::ios::binary | std::ios::trunc) << garbage;
  clock_.now = kT0;
  recorder = testing::MakeRecorder(file, clock_, notes_);
  EXPECT_EQ(ReadAll(aside), garbage);
  EXPECT_EQ(ReadAll(aside + "-2"), garbage);
}

TEST_F(FileFaults, AFileThatTurnsCorruptWhileRecordingIsMovedAsideAndWhoRanWhatGoesOnInTheNewOne) {
  std::string file = dir_.Path("history.db");
  auto recorder = testing::MakeRecorder(file, clock_, notes_, testing::kFaultyVfs);
  recorder->OnServiceStarted();
  Change(*recorder, "Editor", 1);
  Run(*recorder, 2000);
  ASSERT_TRUE(notes_.empty());

  // The next batch finds the file corrupt: one write fails so, the file is moved aside, and the
  // new file takes the batch's instance (whose life ended inside the batch) and the counts as
  // they are.
  testing::SetWriteFault(SQLITE_CORRUPT, 1);
  Change(*recorder, "Editor", 2);
  InstanceRecord instance;
  instance.application = "Editor";
  instance.handle = 1;
  instance.user = "ann";
  recorder->OnInstanceStarted(instance);
  recorder->OnInstanceEnded(1, InstanceEnd::kRelease);
  Run(*recorder, 2000);
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_TRUE(Contains(notes_[0], "was corrupt; it was moved aside to " + file + ".corrupt-")) << notes_[0];
  EXPECT_EQ(recorder->Figures().filesMovedAside, 1u);
  EXPECT_TRUE(recorder->Recording());
  ASSERT_NE(recorder->Store(), nullptr);
  recorder->Flush();
  std::vector<InstanceRecord> instances = recorder->Store()->Instances(kT0, clock_.now + 1);
  ASSERT_EQ(instances.size(), 1u);
  EXPECT_EQ(instances[0].user, "ann");
  ReportQuery query;
  query.boundaries = {kT0, clock_.now + 1};
  query.applications = {"Editor"};
  EXPECT_EQ(BuildUsageReport(*recorder->Store(), query, clock_.now + 1).applications[0].steps[0].peak, 2);
}

TEST_F(FileFaults, ASecondServiceOnTheSameFileSaysSoAndRunsWithoutHistory) {
  std::string file = dir_.Path("history.db");
  auto first = testing::MakeRecorder(file, clock_, notes_);
  first->OnServiceStarted();
  std::vector<std::string> secondNotes;
  auto second = testing::MakeRecorder(file, clock_, secondNotes);
  second->OnServiceStarted();
  Change(*second, "Editor", 1);
  ASSERT_EQ(secondNotes.size(), 1u);
  EXPECT_TRUE(Contains(secondNotes[0], "another Vendrake service records into it")) << secondNotes[0];
  EXPECT_TRUE(Contains(secondNotes[0], "process " + std::to_string(::getpid()))) << secondNotes[0];
  EXPECT_TRUE(Contains(secondNotes[0], "without history")) << secondNotes[0];
  EXPECT_EQ(second->Store(), nullptr);
  EXPECT_TRUE(notes_.empty());

  // When the first one has gone, the second one takes the file over at its next try.
  first->OnServiceStopped();
  first.reset();
  for (int i = 1; i <= 61; ++i) second->Tick(clock_.now + i * 1000);
  EXPECT_NE(second->Store(), nullptr);
  EXPECT_TRUE(second->Recording());
}

TEST_F(FileFaults, WhatGoesWrongIsWrittenToTheTraceLogAtLevelOneAndToStandardError) {
  TraceResetForTesting();
  // A file name with a "/" is used as it is.
  std::string log = dir_.Path("Vendrake_LOG.txt");
  TraceOpen("3.61.02", 1, log, "Vendrake");
  RecorderOptions options;  // the service's own way of saying it
  options.file = dir_.Path("missing/history.db");
  options.clock = clock_.clock();
  ::testing::internal::CaptureStderr();
  { HistoryRecorder recorder(options); }
  std::string err = ::testing::internal::GetCapturedStderr();
  TraceClose();
  TraceResetForTesting();
  EXPECT_EQ(err.rfind("vendrake: history: cannot record into " + options.file, 0), 0u) << err;
  EXPECT_TRUE(Contains(ReadAll(log), "history: cannot record into " + options.file)) << ReadAll(log);
}

}  // namespace
}  // namespace vendrake::history
