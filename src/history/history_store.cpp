#include "history/history_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <tuple>
#include <string_view>

#include "history/history_schema.h"
#include "history/private_files.h"
#include "support/keyed_collection.h"

namespace vendrake::history {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";
constexpr std::string_view kCorruptSuffix = ".corrupt-";
// SQLite's own companions of a database file in WAL mode.
constexpr const char* kCompanions[] = {"-wal", "-shm"};
// Every file SQLite may make beside the database (the journal before WAL mode is set).
constexpr const char* kSideFiles[] = {"-wal", "-shm", "-journal"};
// How long a statement waits for a reader's lock (vendrakectl never reads the file, but an
// administrator's sqlite3 may), in milliseconds.
constexpr int kBusyTimeoutMs = 2000;

StoreFault FaultOfErrno(int error) {
  switch (error) {
    case EROFS:
    case EACCES:
    case EPERM:
      return StoreFault::kReadOnly;
    case ENOSPC:
    case EDQUOT:
      return StoreFault::kDiskFull;
    case ENOENT:
    case ENOTDIR:
      return StoreFault::kDirectoryMissing;
    default:
      return StoreFault::kCannotOpen;
  }
}

std::string UtcStamp(int64_t nowMs) {
  std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &tm);
  return text;
}

// The process id written into the lock file by the service that holds it, or empty.
std::string LockHolder(int fd) {
  char text[32] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return {};
  std::string pid(text, static_cast<size_t>(n));
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  return pid;
}

}  // namespace

std::string DescribeStoreFault(StoreFault fault) {
  switch (fault) {
    case StoreFault::kDirectoryMissing:
      return "its directory does not exist";
    case StoreFault::kReadOnly:
      return "it cannot be written (read-only)";
    case StoreFault::kDiskFull:
      return "the disk is full";
    case StoreFault::kCorrupt:
      return "it is corrupt";
    case StoreFault::kInUse:
      return "another Vendrake service records into it";
    case StoreFault::kNewerSchema:
      return "it was written by a newer version";
    case StoreFault::kCannotOpen:
      return "it cannot be opened";
    case StoreFault::kIoError:
      return "reading or writing it failed";
  }
  return "it cannot be used";
}

StoreFault FaultOfSqliteCode(int code) {
  switch (code & 0xff) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return StoreFault::kReadOnly;
    case SQLITE_FULL:
      return StoreFault::kDiskFull;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return StoreFault::kCorrupt;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return StoreFault::kInUse;
    case SQLITE_CANTOPEN:
      return StoreFault::kCannotOpen;
    default:
      return StoreFault::kIoError;
  }
}

HistoryStore::~HistoryStore() { Close(); }

void HistoryStore::Open(const std::string& path, int64_t nowMs) {
  Close();
  path_ = path;
  movedAside_.clear();
  if (path.empty()) throw StoreFailure(StoreFault::kCannotOpen, "no file named");

  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  if (!fs::is_directory(parent, ec)) {
    throw StoreFailure(StoreFault::kDirectoryMissing, "its directory " + parent.string() + " does not exist");
  }

  // One service per file: a second one that points at the same file finds the lock taken. The
  // lock is a file of its own, so that SQLite's locks on the database are never disturbed by it.
  group_ = GroupNamed(options_.readersGroup);
  std::string lockPath = path + std::string(kLockSuffix);
  PrivateFile lock = OpenPrivateFile(lockPath, group_);
  if (lock.fd < 0) throw StoreFailure(FaultOfErrno(lock.error), lock.why);
  int fd = lock.fd;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    std::string holder = LockHolder(fd);
    ::close(fd);
    if (error == EWOULDBLOCK) {
      throw StoreFailure(StoreFault::kInUse, "another Vendrake service records into it" +
                                                 (holder.empty() ? std::string() : " (process " + holder + ")"));
    }
    throw StoreFailure(StoreFault::kCannotOpen, std::string("cannot lock ") + lockPath + ": " + std::strerror(error));
  }
  lockFd_ = fd;
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The pid is only a courtesy for the message of a second service; the lock holds without it.
  }

  Opening([&] {
    try {
      OpenDatabase(nowMs);
    } catch (const SqliteError& e) {
      if (FaultOfSqliteCode(e.code()) != StoreFault::kCorrupt) throw;
      MoveAside(nowMs);
      OpenDatabase(nowMs);
    }
  });
}

template <typename Steps>
void HistoryStore::Opening(Steps steps) {
  try {
    steps();
  } catch (const SqliteError& e) {
    Close();
    StoreFault fault = FaultOfSqliteCode(e.code());
    throw StoreFailure(fault, DescribeStoreFault(fault) + " (" + e.what() + ")");
  } catch (...) {
    Close();
    throw;
  }
}

std::string HistoryStore::SqlitePath() const {
  // The folder as the administrator named it, links and all; the file itself never through one.
  fs::path given(path_);
  fs::path parent = given.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::path folder = fs::canonical(parent, ec);
  if (ec) return path_;
  return (folder / given.filename()).string();
}

void HistoryStore::OpenDatabase(int64_t nowMs) {
  (void)nowMs;
  // The file is made here rather than by SQLite, so that it is private from its first byte;
  // SQLite gives its -wal and -shm the database's owner and mode. SQLITE_OPEN_NOFOLLOW refuses a
  // link put in its place meanwhile; the folder is already resolved, so that it may be one.
  const std::string file = SqlitePath();
  PrivateFile own = OpenPrivateFile(file, group_);
  if (own.fd < 0) throw StoreFailure(FaultOfErrno(own.error), own.why);
  ::close(own.fd);
  for (const char* side : kSideFiles) {
    std::string why = CheckCompanionFile(file + side, group_);
    if (!why.empty()) throw StoreFailure(StoreFault::kCannotOpen, why);
  }
  db_.Open(file, true, options_.vfs, SQLITE_OPEN_NOFOLLOW);
  sqlite3_busy_timeout(db_.Raw(), kBusyTimeoutMs);
  // A file that is not a database fails here already (SQLITE_NOTADB).
  int64_t version = db_.QueryInt("PRAGMA user_version");
  if (version > kSchemaVersion) {
    db_.Close();
    throw StoreFailure(StoreFault::kNewerSchema,
                       "it was written by a newer version (schema " + std::to_string(version) + ")");
  }
  // A new file gives the pages its trims free back to the disk (only a file without tables can be
  // made so), so that it holds no more than its bound; an older file reuses them.
  if (db_.QueryInt("SELECT COUNT(*) FROM sqlite_master") == 0) db_.Execute("PRAGMA auto_vacuum=INCREMENTAL");
  // WAL: a batch is one append to the log, readers never block the writer, and a killed service
  // loses at most the transaction it was writing. NORMAL synchronisation is what WAL is made for:
  // a power failure may lose the last transactions, never the file's consistency.
  db_.Execute("PRAGMA journal_mode=WAL");
  db_.Execute("PRAGMA synchronous=NORMAL");
  // 32 MiB of page cache: a batch touches the last page of every series that changed in it.
  db_.Execute("PRAGMA cache_size=-32768");
  CreateSchema();
  CloseLeftovers();
}

void HistoryStore::CreateSchema() {
  db_.Execute("BEGIN IMMEDIATE");
  try {
    db_.Execute(kSchema);
    db_.Execute("PRAGMA user_version=" + std::to_string(kSchemaVersion));
    db_.Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_.Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryStore::CloseLeftovers() {
  // What a killed service left open ends where that service last wrote.
  db_.Execute("BEGIN IMMEDIATE");
  try {
    db_.Execute(
        "UPDATE instances SET how = 'service stopped', end_ms = MAX(start_ms, COALESCE("
        "(SELECT MAX(COALESCE(s.ended_ms, s.seen_until_ms)) FROM sessions s WHERE s.run = instances.run),"
        " start_ms)) WHERE end_ms IS NULL;"
        "UPDATE overdrafts SET end_ms = MAX(begin_ms, COALESCE("
        "(SELECT MAX(COALESCE(ended_ms, seen_until_ms)) FROM sessions), begin_ms)) WHERE end_ms IS NULL;"
        "UPDATE sessions SET ended_ms = seen_until_ms, end_reason = 'not stopped' WHERE ended_ms IS NULL;");
    db_.Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_.Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void HistoryStore::MoveAside(int64_t nowMs) {
  db_.Close();
  // Never deleted: renamed with the time it was found, a number added if that name is taken.
  std::string base = path_ + std::string(kCorruptSuffix) + UtcStamp(nowMs);
  std::string target = base;
  std::error_code ec;
  for (int n = 2; fs::exists(target, ec) && n < 1000; ++n) target = base + "-" + std::to_string(n);
  if (::rename(path_.c_str(), target.c_str()) != 0) {
    int error = errno;
    throw StoreFailure(StoreFault::kCorrupt, "it is corrupt and cannot be moved aside: " +
                                                 std::string(std::strerror(error)));
  }
  for (const char* companion : kCompanions) {
    std::string from = path_ + companion;
    if (fs::exists(from, ec)) ::rename(from.c_str(), (target + companion).c_str());
  }
  movedAside_ = target;
  appIds_.clear();
  machineIds_.clear();
  liveSession_ = 0;
  liveRun_ = 0;
}

void HistoryStore::MoveAsideAndReopen(int64_t nowMs) {
  Opening([&] {
    MoveAside(nowMs);
    OpenDatabase(nowMs);
  });
}

void HistoryStore::Close() {
  db_.Close();
  appIds_.clear();
  machineIds_.clear();
  liveSession_ = 0;
  // The run goes on in the same file when it is opened again; a file moved aside starts anew.
  if (lockFd_ >= 0) {
    ::close(lockFd_);
    lockFd_ = -1;
  }
}

int64_t HistoryStore::ApplicationId(std::string_view name) {
  return NameId(appIds_, FoldKey(name), name, "INSERT INTO applications(name) VALUES(?1) ON CONFLICT(name) DO NOTHING",
                "SELECT id FROM applications WHERE name = ?1");
}

int64_t HistoryStore::MachineId(std::string_view address) {
  return NameId(machineIds_, std::string(address), address,
                "INSERT INTO machines(address) VALUES(?1) ON CONFLICT(address) DO NOTHING",
                "SELECT id FROM machines WHERE address = ?1");
}

int64_t HistoryStore::NameId(std::unordered_map<std::string, int64_t>& cache, std::string key, std::string_view value,
                             const char* insertSql, const char* selectSql) {
  auto it = cache.find(key);
  if (it != cache.end()) return it->second;
  Statement insert = db_.Prepare(insertSql);
  insert.Bind(1, value).Run();
  Statement select = db_.Prepare(selectSql);
  select.Bind(1, value);
  int64_t id = select.Step() ? select.Int(0) : 0;
  if (cache.size() >= kMaxCachedIds) cache.clear();
  cache.emplace(std::move(key), id);
  return id;
}

void HistoryStore::Write(const WriteBatch& batch) {
  const int64_t savedSession = liveSession_;
  const int64_t savedRun = liveRun_;
  db_.Execute("BEGIN IMMEDIATE");
  try {
    if (batch.beginSession) {
      Statement begin =
          db_.Prepare("INSERT INTO sessions(run, started_ms, seen_until_ms) VALUES(?1, ?2, ?2)");
      begin.Bind(1, batch.beginRun ? 0 : liveRun_).Bind(2, batch.sessionStartMs).Run();
      liveSession_ = sqlite3_last_insert_rowid(db_.Raw());
      if (batch.beginRun || liveRun_ == 0) {
        liveRun_ = liveSession_;
        Statement run = db_.Prepare("UPDATE sessions SET run = ?1 WHERE id = ?1");
        run.Bind(1, liveRun_).Run();
      }
    }
    if (!batch.net.empty()) {
      // In the table's own order, so that each series' rows go to the end of its range together;
      // the sort is stable, so the last of two changes in one millisecond is the one kept.
      std::vector<std::tuple<int64_t, int64_t, int32_t>> rows;
      rows.reserve(batch.net.size());
      for (const CountRow& row : batch.net) rows.emplace_back(ApplicationId(row.application), row.atMs, row.count);
      std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
        return std::tie(std::get<0>(x), std::get<1>(x)) < std::tie(std::get<0>(y), std::get<1>(y));
      });
      Statement insert = db_.Prepare("INSERT OR REPLACE INTO net_counts(app, at_ms, count) VALUES(?1, ?2, ?3)");
      for (const auto& [app, at, count] : rows) insert.Bind(1, app).Bind(2, at).Bind(3, count).Run();
    }
    if (!batch.machines.empty()) {
      std::vector<std::tuple<int64_t, int64_t, int64_t, int32_t>> rows;
      rows.reserve(batch.machines.size());
      for (const MachineCountRow& row : batch.machines) {
        rows.emplace_back(ApplicationId(row.application), MachineId(row.machine), row.atMs, row.count);
      }
      std::stable_sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) {
        return std::tie(std::get<0>(x), std::get<1>(x), std::get<2>(x)) <
               std::tie(std::get<0>(y), std::get<1>(y), std::get<2>(y));
      });
      Statement insert = db_.Prepare(
          "INSERT OR REPLACE INTO machine_counts(app, machine, at_ms, count) VALUES(?1, ?2, ?3, ?4)");
      for (const auto& [app, machine, at, count] : rows) {
        insert.Bind(1, app).Bind(2, machine).Bind(3, at).Bind(4, count).Run();
      }
    }
    if (!batch.instances.empty() && liveRun_ != 0) {
      Statement upsert = db_.Prepare(
          "INSERT INTO instances(run, handle, app, uid, user_name, pid, command, start_ms, end_ms, how)"
          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"
          " ON CONFLICT(run, handle) DO UPDATE SET end_ms = excluded.end_ms, how = excluded.how,"
          " pid = excluded.pid, command = excluded.command");
      // An instance filed again after a restart continues the earlier run's record of it, which
      // that run ended as the service stopped: that record goes, and this one keeps its start.
      Statement earlier = db_.Prepare(
          "SELECT run, handle, start_ms FROM instances WHERE run < ?1 AND app = ?2 AND pid = ?3"
          " AND how = 'service stopped' AND start_ms BETWEEN ?4 - 1000 AND ?4 + 1000"
          " ORDER BY ABS(start_ms - ?4), run DESC LIMIT 1");
      Statement forget = db_.Prepare("DELETE FROM instances WHERE run = ?1 AND handle = ?2");
      for (InstanceRecord r : batch.instances) {
        if (r.refiled) {
          earlier.Bind(1, liveRun_)
              .Bind(2, ApplicationId(r.application))
              .Bind(3, static_cast<int64_t>(r.pid))
              .Bind(4, r.startMs);
          if (earlier.Step()) {
            const int64_t run = earlier.Int(0), handle = earlier.Int(1);
            r.startMs = earlier.Int(2);
            earlier.Reset();
            forget.Bind(1, run).Bind(2, handle).Run();
          } else {
            earlier.Reset();
          }
        }
        upsert.Bind(1, liveRun_)
            .Bind(2, r.handle)
            .Bind(3, ApplicationId(r.application))
            .Bind(4, static_cast<int64_t>(r.uid))
            .Bind(5, r.user)
            .Bind(6, static_cast<int64_t>(r.pid))
            .Bind(7, r.command)
            .Bind(8, r.startMs);
        if (r.end == InstanceEnd::kRunning) {
          upsert.BindNull(9).BindNull(10);
        } else {
          upsert.Bind(9, r.endMs).Bind(10, InstanceEndText(r.end));
        }
        upsert.Run();
      }
    }
    if (!batch.overdrafts.empty()) {
      Statement upsert = db_.Prepare(
          "INSERT INTO overdrafts(app, begin_ms, end_ms, cap, peak) VALUES(?1, ?2, ?3, ?4, ?5)"
          " ON CONFLICT(app, begin_ms) DO UPDATE SET end_ms = excluded.end_ms, cap = excluded.cap,"
          " peak = excluded.peak");
      for (const OverdraftRecord& r : batch.overdrafts) {
        upsert.Bind(1, ApplicationId(r.application)).Bind(2, r.beginMs);
        if (r.endMs == 0) {
          upsert.BindNull(3);
        } else {
          upsert.Bind(3, r.endMs);
        }
        upsert.Bind(4, r.cap).Bind(5, r.peak).Run();
      }
    }
    if (!batch.waits.empty()) {
      Statement insert = db_.Prepare(
          "INSERT INTO waits(app, machine, at_ms, uid, user_name, waited_ms, outcome)"
          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
      for (const WaitRecord& r : batch.waits) {
        insert.Bind(1, ApplicationId(r.application))
            .Bind(2, r.machine)
            .Bind(3, r.atMs)
            .Bind(4, static_cast<int64_t>(r.uid))
            .Bind(5, r.user)
            .Bind(6, r.waitedMs)
            .Bind(7, r.outcome)
            .Run();
      }
    }
    if (liveSession_ != 0) {
      Statement seen = db_.Prepare(
          "UPDATE sessions SET seen_until_ms = MAX(seen_until_ms, ?2), ended_ms = ?3, end_reason = ?4"
          " WHERE id = ?1");
      seen.Bind(1, liveSession_).Bind(2, batch.atMs);
      if (batch.endSession) {
        seen.Bind(3, batch.atMs).Bind(4, *batch.endSession);
      } else {
        seen.BindNull(3).BindNull(4);
      }
      seen.Run();
    }
    db_.Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_.Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    appIds_.clear();
    machineIds_.clear();
    liveSession_ = savedSession;
    liveRun_ = savedRun;
    throw;
  }
  if (batch.endSession) liveSession_ = 0;
}

void HistoryStore::RemoveOlderThan(int64_t cutoffMs) {
  db_.Execute("BEGIN IMMEDIATE");
  try {
    // Series by series, so that each delete is a range of the table's own key rather than a scan
    // of the whole table.
    Statement net = db_.Prepare(
        "DELETE FROM net_counts WHERE app = ?2 AND at_ms < (SELECT MAX(n.at_ms) FROM net_counts n"
        " WHERE n.app = ?2 AND n.at_ms < ?1)");
    Statement machine = db_.Prepare(
        "DELETE FROM machine_counts WHERE app = ?2 AND machine = ?3 AND at_ms < (SELECT MAX(m.at_ms)"
        " FROM machine_counts m WHERE m.app = ?2 AND m.machine = ?3 AND m.at_ms < ?1)");
    Statement machines = db_.Prepare("SELECT id FROM machines");
    std::vector<int64_t> machineIds;
    while (machines.Step()) machineIds.push_back(machines.Int(0));
    for (const ApplicationRef& app : Applications()) {
      net.Bind(1, cutoffMs).Bind(2, app.id).Run();
      for (int64_t m : machineIds) machine.Bind(1, cutoffMs).Bind(2, app.id).Bind(3, m).Run();
    }
    Statement instances = db_.Prepare("DELETE FROM instances WHERE end_ms IS NOT NULL AND end_ms < ?1");
    instances.Bind(1, cutoffMs).Run();
    Statement overdrafts = db_.Prepare("DELETE FROM overdrafts WHERE end_ms IS NOT NULL AND end_ms < ?1");
    overdrafts.Bind(1, cutoffMs).Run();
    Statement waits = db_.Prepare("DELETE FROM waits WHERE at_ms < ?1");
    waits.Bind(1, cutoffMs).Run();
    Statement sessions = db_.Prepare(
        "DELETE FROM sessions WHERE ended_ms IS NOT NULL AND ended_ms < ?1 AND id <> ?2");
    sessions.Bind(1, cutoffMs).Bind(2, liveSession_).Run();
    db_.Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_.Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

int64_t HistoryStore::UsedBytes() {
  return (db_.QueryInt("PRAGMA page_count") - db_.QueryInt("PRAGMA freelist_count")) *
         db_.QueryInt("PRAGMA page_size");
}

BoundTrim HistoryStore::TrimToBytes(int64_t targetBytes, int64_t nowMs) {
  BoundTrim trim;
  trim.usedBytes = UsedBytes();
  // Every row lies in a session or is the last count carried into one, so the oldest session's
  // start is where the oldest rows are (the sessions are few and indexed by their start).
  Statement oldest = db_.Prepare("SELECT MIN(started_ms) FROM sessions");
  trim.fromMs = oldest.Step() && !oldest.IsNull(0) ? oldest.Int(0) : nowMs;
  trim.untilMs = trim.fromMs;
  // Removing rows empties pages only where all of a page's rows go, so a cutoff may free less
  // than its share: it is moved on, aiming at twice as much each time.
  for (int attempt = 0; attempt < 12 && trim.usedBytes > targetBytes && trim.untilMs < nowMs; ++attempt) {
    const int64_t wanted = std::min(trim.usedBytes, (trim.usedBytes - targetBytes) << attempt);
    const int64_t cutoff = CutoffFreeing(wanted, trim.usedBytes, trim.untilMs, nowMs);
    trim.rows += RemoveForBound(cutoff);
    trim.untilMs = cutoff;
    trim.usedBytes = UsedBytes();
  }
  trim.withinBound = trim.usedBytes <= targetBytes;
  // The free pages go back to the disk where the file was made so (an older file reuses them), and
  // the log, which took every page the removal touched, goes back to nothing, so that the bound
  // holds for what is on the disk.
  sqlite3_exec(db_.Raw(), "PRAGMA incremental_vacuum", nullptr, nullptr, nullptr);
  sqlite3_wal_checkpoint_v2(db_.Raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  return trim;
}

int64_t HistoryStore::CutoffFreeing(int64_t bytes, int64_t usedBytes, int64_t oldestMs, int64_t nowMs) {
  constexpr int64_t kBuckets = 1024;
  const int64_t width = std::max<int64_t>(1, (nowMs - oldestMs + kBuckets - 1) / kBuckets);
  // What a row takes, roughly: a count row some 20 bytes, an instance its texts and some 48 more.
  std::vector<double> weight(kBuckets, 0.0);
  auto add = [&](const char* sql) {
    Statement histogram = db_.Prepare(sql);
    histogram.Bind(1, oldestMs).Bind(2, width).Bind(3, kBuckets - 1);
    while (histogram.Step())
      weight[static_cast<size_t>(histogram.Int(0))] += static_cast<double>(histogram.Int(1));
  };
  add("SELECT MIN(MAX((at_ms - ?1) / ?2, 0), ?3) AS b, COUNT(*) * 20 FROM net_counts GROUP BY b");
  add("SELECT MIN(MAX((at_ms - ?1) / ?2, 0), ?3) AS b, COUNT(*) * 24 FROM machine_counts GROUP BY b");
  add("SELECT MIN(MAX((end_ms - ?1) / ?2, 0), ?3) AS b, SUM(48 + LENGTH(command) + LENGTH(user_name))"
      " FROM instances WHERE end_ms IS NOT NULL GROUP BY b");
  double total = 0;
  for (double w : weight) total += w;
  if (total <= 0) return nowMs;
  // The file's pages hold more than the rows (names, indexes, free room in pages): the rows'
  // share of what is to be freed is taken in proportion.
  const double wanted =
      total * static_cast<double>(bytes) / static_cast<double>(std::max<int64_t>(1, usedBytes));
  double sum = 0;
  for (int64_t b = 0; b < kBuckets; ++b) {
    sum += weight[static_cast<size_t>(b)];
    if (sum >= wanted) return std::min(nowMs, oldestMs + (b + 1) * width);
  }
  return nowMs;
}

int64_t HistoryStore::RemoveForBound(int64_t cutoffMs) {
  int64_t rows = 0;
  db_.Execute("BEGIN IMMEDIATE");
  try {
    auto run = [&](const char* sql, std::optional<int64_t> second = std::nullopt) {
      Statement statement = db_.Prepare(sql);
      statement.Bind(1, cutoffMs);
      if (second) statement.Bind(2, *second);
      statement.Run();
      rows += sqlite3_changes64(db_.Raw());
    };
    run("DELETE FROM sessions WHERE ended_ms IS NOT NULL AND ended_ms < ?1 AND id <> ?2", liveSession_);
    // A count carried into a session that began before the cutoff and goes on after it is what a
    // report of the rest needs; before that session's start a count says nothing any more.
    Statement first = db_.Prepare("SELECT MIN(started_ms) FROM sessions");
    const int64_t carriedFrom =
        first.Step() && !first.IsNull(0) ? std::min(first.Int(0), cutoffMs) : cutoffMs;
    // The last count of each series before the cutoff stays where it is carried in and not 0 (a
    // count back at 0 says no more than no row does).
    run("DELETE FROM net_counts WHERE at_ms < ?1 AND (at_ms < ?2 OR count = 0 OR at_ms < (SELECT MAX(n.at_ms)"
        " FROM net_counts n WHERE n.app = net_counts.app AND n.at_ms < ?1))",
        carriedFrom);
    run("DELETE FROM machine_counts WHERE at_ms < ?1 AND (at_ms < ?2 OR count = 0 OR at_ms < (SELECT "
        "MAX(m.at_ms)"
        " FROM machine_counts m WHERE m.app = machine_counts.app AND m.machine = machine_counts.machine"
        " AND m.at_ms < ?1))",
        carriedFrom);
    run("DELETE FROM instances WHERE end_ms IS NOT NULL AND end_ms < ?1");
    run("DELETE FROM overdrafts WHERE end_ms IS NOT NULL AND end_ms < ?1");
    run("DELETE FROM waits WHERE at_ms < ?1");
    // The names of a LAN host's made-up applications go with their last rows.
    Statement names = db_.Prepare(
        "DELETE FROM applications WHERE NOT EXISTS (SELECT 1 FROM net_counts n WHERE n.app = applications.id)"
        " AND NOT EXISTS (SELECT 1 FROM machine_counts m WHERE m.app = applications.id)"
        " AND NOT EXISTS (SELECT 1 FROM overdrafts o WHERE o.app = applications.id)"
        " AND id NOT IN (SELECT app FROM instances)");
    names.Run();
    rows += sqlite3_changes64(db_.Raw());
    Statement machines =
        db_.Prepare("DELETE FROM machines WHERE id NOT IN (SELECT machine FROM machine_counts)");
    machines.Run();
    rows += sqlite3_changes64(db_.Raw());
    db_.Execute("COMMIT");
  } catch (...) {
    sqlite3_exec(db_.Raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    appIds_.clear();
    machineIds_.clear();
    throw;
  }
  // The ids of the names removed may be given to new names.
  appIds_.clear();
  machineIds_.clear();
  return rows;
}

std::vector<SessionRow> HistoryStore::Sessions(int64_t fromMs, int64_t untilMs, int64_t nowMs) {
  Statement select = db_.Prepare(
      "SELECT id, started_ms, COALESCE(ended_ms, seen_until_ms) FROM sessions"
      " WHERE started_ms < ?2 AND (id = ?3 OR COALESCE(ended_ms, seen_until_ms) > ?1)"
      " ORDER BY started_ms, id");
  select.Bind(1, fromMs).Bind(2, untilMs).Bind(3, liveSession_);
  std::vector<SessionRow> rows;
  while (select.Step()) {
    SessionRow row;
    row.id = select.Int(0);
    row.startedMs = select.Int(1);
    row.live = row.id == liveSession_;
    row.endMs = row.live ? std::max(nowMs, select.Int(2)) : select.Int(2);
    if (row.endMs > fromMs) rows.push_back(row);
  }
  return rows;
}

std::vector<ApplicationRef> HistoryStore::Applications() {
  Statement select = db_.Prepare("SELECT id, name FROM applications ORDER BY id");
  std::vector<ApplicationRef> apps;
  while (select.Step()) apps.push_back({select.Int(0), select.Text(1)});
  return apps;
}

std::optional<int64_t> HistoryStore::FirstSessionMs() {
  Statement select = db_.Prepare("SELECT MIN(started_ms) FROM sessions");
  if (!select.Step() || select.IsNull(0)) return std::nullopt;
  return select.Int(0);
}

std::optional<ApplicationRef> HistoryStore::Application(std::string_view name) {
  Statement select = db_.Prepare("SELECT id, name FROM applications WHERE name = ?1");
  select.Bind(1, name);
  if (!select.Step()) return std::nullopt;
  return ApplicationRef{select.Int(0), select.Text(1)};
}

std::optional<int32_t> HistoryStore::LastNetCount(int64_t appId, int64_t sinceMs, int64_t beforeMs) {
  Statement select = db_.Prepare(
      "SELECT count FROM net_counts WHERE app = ?1 AND at_ms >= ?2 AND at_ms < ?3 ORDER BY at_ms DESC LIMIT 1");
  select.Bind(1, appId).Bind(2, sinceMs).Bind(3, beforeMs);
  if (!select.Step()) return std::nullopt;
  return static_cast<int32_t>(select.Int(0));
}

std::vector<CountRow> HistoryStore::NetCounts(int64_t appId, int64_t fromMs, int64_t untilMs) {
  Statement select = db_.Prepare(
      "SELECT at_ms, count FROM net_counts WHERE app = ?1 AND at_ms >= ?2 AND at_ms < ?3 ORDER BY at_ms");
  select.Bind(1, appId).Bind(2, fromMs).Bind(3, untilMs);
  std::vector<CountRow> rows;
  while (select.Step()) rows.push_back({std::string(), select.Int(0), static_cast<int32_t>(select.Int(1))});
  return rows;
}

std::vector<MachineCountRow> HistoryStore::MachineCounts(int64_t appId, int64_t fromMs, int64_t untilMs) {
  Statement select = db_.Prepare(
      "SELECT a.name, m.address, c.at_ms, c.count FROM machine_counts c JOIN applications a ON a.id = c.app"
      " JOIN machines m ON m.id = c.machine WHERE c.app = ?1 AND c.at_ms >= ?2 AND c.at_ms < ?3"
      " ORDER BY c.at_ms, m.address");
  select.Bind(1, appId).Bind(2, fromMs).Bind(3, untilMs);
  std::vector<MachineCountRow> rows;
  while (select.Step()) {
    rows.push_back({select.Text(0), select.Text(1), select.Int(2), static_cast<int32_t>(select.Int(3))});
  }
  return rows;
}

std::vector<InstanceRecord> HistoryStore::Instances(int64_t fromMs, int64_t untilMs) {
  std::vector<InstanceRecord> rows;
  VisitInstances(fromMs, untilMs, [&](InstanceRecord& r) { rows.push_back(std::move(r)); });
  return rows;
}

void HistoryStore::VisitInstances(int64_t fromMs, int64_t untilMs,
                                  const std::function<void(InstanceRecord&)>& visit) {
  Statement select = db_.Prepare(
      "SELECT a.name, i.handle, i.uid, i.user_name, i.pid, i.command, i.start_ms, i.end_ms, i.how"
      " FROM instances i JOIN applications a ON a.id = i.app"
      " WHERE i.start_ms < ?2 AND (i.end_ms IS NULL OR i.end_ms > ?1 OR (i.end_ms = i.start_ms AND i.start_ms >= ?1))"
      " ORDER BY i.start_ms, i.run, i.handle");
  select.Bind(1, fromMs).Bind(2, untilMs);
  while (select.Step()) {
    InstanceRecord r;
    r.application = select.Text(0);
    r.handle = static_cast<int32_t>(select.Int(1));
    r.uid = static_cast<uint32_t>(select.Int(2));
    r.user = select.Text(3);
    r.pid = static_cast<uint32_t>(select.Int(4));
    r.command = select.Text(5);
    r.startMs = select.Int(6);
    if (!select.IsNull(7)) {
      r.endMs = select.Int(7);
      r.end = InstanceEndNamed(select.Text(8));
      if (r.end == InstanceEnd::kRunning) r.end = InstanceEnd::kServiceStopped;
    }
    visit(r);
  }
}

std::vector<OverdraftRecord> HistoryStore::Overdrafts(int64_t fromMs, int64_t untilMs) {
  Statement select = db_.Prepare(
      "SELECT a.name, o.cap, o.begin_ms, o.end_ms, o.peak FROM overdrafts o JOIN applications a ON a.id = o.app"
      " WHERE o.begin_ms < ?2 AND (o.end_ms IS NULL OR o.end_ms > ?1) ORDER BY o.begin_ms, a.name");
  select.Bind(1, fromMs).Bind(2, untilMs);
  std::vector<OverdraftRecord> rows;
  while (select.Step()) {
    rows.push_back({select.Text(0), static_cast<int32_t>(select.Int(1)), select.Int(2),
                    select.IsNull(3) ? 0 : select.Int(3), static_cast<int32_t>(select.Int(4))});
  }
  return rows;
}

std::vector<WaitRecord> HistoryStore::Waits(int64_t fromMs, int64_t untilMs) {
  Statement select = db_.Prepare(
      "SELECT a.name, w.machine, w.at_ms, w.uid, w.user_name, w.waited_ms, w.outcome FROM waits w"
      " JOIN applications a ON a.id = w.app WHERE w.at_ms >= ?1 AND w.at_ms < ?2 ORDER BY w.at_ms, w.rowid");
  select.Bind(1, fromMs).Bind(2, untilMs);
  std::vector<WaitRecord> rows;
  while (select.Step()) {
    rows.push_back({select.Text(0), select.Text(1), select.Int(2), static_cast<uint32_t>(select.Int(3)),
                    select.Text(4), select.Int(5), select.Text(6)});
  }
  return rows;
}

}  // namespace vendrake::history
