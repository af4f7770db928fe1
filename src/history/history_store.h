// The history file: an SQLite database in WAL mode, written in batches by one service at a time.
// The store knows nothing of the census or of time: the recorder hands it batches of rows with
// their times, and the reports read ranges back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "history/history_types.h"
#include "history/sqlite_db.h"

namespace vendrake::history {

// Why the history file cannot be used.
enum class StoreFault {
  kDirectoryMissing,
  kReadOnly,
  kDiskFull,
  kCorrupt,  // only when moving the file aside failed too; otherwise the store starts afresh
  kInUse,    // another service records into it
  kNewerSchema,
  kCannotOpen,
  kIoError,
};

class StoreFailure : public std::runtime_error {
 public:
  StoreFailure(StoreFault fault, const std::string& reason) : std::runtime_error(reason), fault_(fault) {}
  StoreFault fault() const { return fault_; }

 private:
  StoreFault fault_;
};

// What one transaction writes. The current session is seen until atMs.
struct WriteBatch {
  int64_t atMs = 0;
  // A new session begins at sessionStartMs; with beginRun it also begins a new run of the service
  // (handles start again at 1), else it continues the run of the session before it.
  bool beginSession = false;
  bool beginRun = false;
  int64_t sessionStartMs = 0;
  std::vector<CountRow> net;
  std::vector<MachineCountRow> machines;
  std::vector<InstanceRecord> instances;  // whole records, written over earlier ones of the handle
  std::vector<OverdraftRecord> overdrafts;
  std::vector<WaitRecord> waits;
  // The session ends at atMs for this reason.
  std::optional<std::string> endSession;

  bool HasRows() const {
    return !net.empty() || !machines.empty() || !instances.empty() || !overdrafts.empty() || !waits.empty();
  }
};

// A session as stored: the service saw the census from startedMs to endMs.
struct SessionRow {
  int64_t id = 0;
  int64_t startedMs = 0;
  int64_t endMs = 0;  // the stop, or the last write of a session that never stopped
  bool live = false;  // the session being recorded now
};

// What a trim to the file's bound removed.
struct BoundTrim {
  int64_t rows = 0;          // rows removed, of every table
  int64_t fromMs = 0;        // the oldest time the file held before
  int64_t untilMs = 0;       // what ended before this is gone (but counts that still held)
  int64_t usedBytes = 0;     // what the file's pages hold afterwards
  bool withinBound = false;  // the target was reached
};

struct ApplicationRef {
  int64_t id = 0;
  std::string name;
};

class HistoryStore {
 public:
  struct Options {
    // An SQLite VFS by name, or empty for the default (tests use one that fails on demand).
    std::string vfs;
    // The group given the file, its companions and its lock where the system has it; empty: none.
    std::string readersGroup;
  };

  HistoryStore() = default;
  explicit HistoryStore(Options options) : options_(std::move(options)) {}
  ~HistoryStore();
  HistoryStore(const HistoryStore&) = delete;
  HistoryStore& operator=(const HistoryStore&) = delete;

  // Opens path, making the file and its tables when missing. A corrupt file is renamed to
  // path.corrupt-<UTC time stamp> (its -wal and -shm beside it) and a new one begins; movedAside()
  // then names it. Sessions, instances and overdrafts that a killed service left open are closed
  // at the last time it wrote. Throws StoreFailure; the store is then closed.
  void Open(const std::string& path, int64_t nowMs);
  void Close();
  bool IsOpen() const { return db_.IsOpen(); }
  const std::string& path() const { return path_; }
  const std::string& movedAside() const { return movedAside_; }

  // One transaction; throws SqliteError (the transaction is rolled back, the store stays open).
  void Write(const WriteBatch& batch);
  // Removes what ended before cutoffMs, keeping each series' last change before it, so that a
  // report after the cutoff still knows the value carried in.
  void RemoveOlderThan(int64_t cutoffMs);
  // The bytes the file's pages hold (its free pages, which SQLite fills again first, left out).
  int64_t UsedBytes();
  // Removes the oldest rows until the file's pages hold at most targetBytes: counts, instances,
  // overdrafts and sessions that ended before a time chosen from how the rows spread over time,
  // then the names no row uses any more. Each series keeps its last count before that time when
  // it is not 0, as does the live session and what still runs. Throws SqliteError.
  BoundTrim TrimToBytes(int64_t targetBytes, int64_t nowMs);
  // Renames the open file aside as a corrupt one and starts a new one (after a write found it
  // corrupt). Throws StoreFailure.
  void MoveAsideAndReopen(int64_t nowMs);

  // Reading. Sessions overlapping [fromMs, untilMs), in order of their start; the live one ends
  // at nowMs.
  std::vector<SessionRow> Sessions(int64_t fromMs, int64_t untilMs, int64_t nowMs);
  std::vector<ApplicationRef> Applications();
  // The start of the first session the file holds; none while it holds none.
  std::optional<int64_t> FirstSessionMs();
  std::optional<ApplicationRef> Application(std::string_view name);
  // The last network count of the application at or after sinceMs and before beforeMs.
  std::optional<int32_t> LastNetCount(int64_t appId, int64_t sinceMs, int64_t beforeMs);
  // Network count changes in [fromMs, untilMs), in time order.
  std::vector<CountRow> NetCounts(int64_t appId, int64_t fromMs, int64_t untilMs);
  std::vector<MachineCountRow> MachineCounts(int64_t appId, int64_t fromMs, int64_t untilMs);
  // Instances that ran at some time in [fromMs, untilMs), in order of their start.
  std::vector<InstanceRecord> Instances(int64_t fromMs, int64_t untilMs);
  // The same handed to visit one at a time, so that a reader that keeps less than every record
  // (a count, a measure, a few fields) holds no more than one in memory.
  void VisitInstances(int64_t fromMs, int64_t untilMs, const std::function<void(InstanceRecord&)>& visit);
  std::vector<OverdraftRecord> Overdrafts(int64_t fromMs, int64_t untilMs);
  // The steps of starts at a cap in [fromMs, untilMs), oldest first.
  std::vector<WaitRecord> Waits(int64_t fromMs, int64_t untilMs);

  // The live session, 0 when none.
  int64_t liveSession() const { return liveSession_; }
  Database& database() { return db_; }

 private:
  void OpenDatabase(int64_t nowMs);
  // The file's path as SQLite is given it: its folder resolved, its own name as it is.
  std::string SqlitePath() const;
  void MoveAside(int64_t nowMs);
  // Runs the steps that open the file; on any failure the store is closed again, and a failure of
  // SQLite is raised as a StoreFailure that names the fault.
  template <typename Steps>
  void Opening(Steps steps);
  void CreateSchema();
  // The time before which removing the rows frees about bytes, from a histogram of the rows' times.
  int64_t CutoffFreeing(int64_t bytes, int64_t usedBytes, int64_t oldestMs, int64_t nowMs);
  // Removes what ended before cutoffMs as TrimToBytes says, in one transaction; the rows removed.
  int64_t RemoveForBound(int64_t cutoffMs);
  void CloseLeftovers();
  int64_t ApplicationId(std::string_view name);
  int64_t MachineId(std::string_view address);
  // The id of a row of a name table, made on first use and kept in cache under key.
  int64_t NameId(std::unordered_map<std::string, int64_t>& cache, std::string key, std::string_view value,
                 const char* insertSql, const char* selectSql);

  Options options_;
  std::string path_;
  std::string movedAside_;
  int lockFd_ = -1;
  std::optional<gid_t> group_;
  Database db_;
  int64_t liveSession_ = 0;
  int64_t liveRun_ = 0;
  // Ids of names already in the file; forgotten when a transaction fails, and when a cache holds
  // kMaxCachedIds (a LAN host can name as many applications and machines as it likes over time).
  static constexpr size_t kMaxCachedIds = 65536;
  std::unordered_map<std::string, int64_t> appIds_;
  std::unordered_map<std::string, int64_t> machineIds_;
};

// The sentence that explains a fault, for the service's messages.
std::string DescribeStoreFault(StoreFault fault);

// The fault a failed SQLite call stands for.
StoreFault FaultOfSqliteCode(int code);

}  // namespace vendrake::history
