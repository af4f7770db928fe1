// A temporary directory, a clock the test sets, and a recorder that writes into the directory and
// keeps what it would have said.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "history/history_recorder.h"

namespace vendrake::history::testing {

// Some time in 2023, so that dates in the file look like dates.
inline constexpr int64_t kT0 = 1'700'000'000'000;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vendrake-history-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct FakeClock {
  int64_t now = kT0;
  // The clock that only runs forward, for the tests that step the wall clock against it.
  int64_t monotonic = 0;
  Clock clock() {
    return [this] { return now; };
  }
  std::function<int64_t()> forward() {
    return [this] { return monotonic; };
  }
  // Both clocks move on by ms.
  void Advance(int64_t ms) {
    now += ms;
    monotonic += ms;
  }
};

// The options of a recorder on file with the test's clock; what it says goes to notes.
inline RecorderOptions TestOptions(const std::string& file, FakeClock& clock, std::vector<std::string>& notes,
                                   int32_t days = 400) {
  RecorderOptions options;
  options.file = file;
  options.clock = clock.clock();
  options.historyDays = [days] { return days; };
  options.notify = [&notes](const std::string& text) { notes.push_back(text); };
  return options;
}

inline std::unique_ptr<HistoryRecorder> MakeRecorder(const std::string& file, FakeClock& clock,
                                                     std::vector<std::string>& notes, std::string vfs = {},
                                                     int32_t days = 400) {
  RecorderOptions options = TestOptions(file, clock, notes, days);
  options.store.vfs = std::move(vfs);
  return std::make_unique<HistoryRecorder>(std::move(options));
}

// How many of notes contain part.
inline size_t NotesSaying(const std::vector<std::string>& notes, const std::string& part) {
  size_t n = 0;
  for (const std::string& note : notes) n += note.find(part) != std::string::npos ? 1 : 0;
  return n;
}

// One change of an application's count on one machine, with the network total after it.
inline CountChange NetChange(const std::string& app, int32_t count, const std::string& machine = "10.0.0.1") {
  CountChange c;
  c.application = app;
  c.machine = machine;
  c.newCount = count;
  c.netCount = count;
  return c;
}

}  // namespace vendrake::history::testing
