// Writes the census's history as it happens: it follows the census's change events, the local
// instances and the service's starts and stops, and hands the history file a batch about once a
// second. Time comes from an injected clock and from Tick(now), so the recorder never sleeps and
// owns no timer: the daemon calls Tick from its timer, tests call it with the time they choose.
//
// A file that cannot be written never stops the census: the recorder says so once, goes on
// without writing (the time in between is a period the history did not see), and tries again now
// and then.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <set>

#include "census/census_events.h"
#include "history/clock_steps.h"
#include "history/history_settings.h"
#include "history/history_store.h"
#include "history/history_types.h"
#include "support/keyed_collection.h"

namespace vendrake::history {

// UTC milliseconds since 1970.
using Clock = std::function<int64_t()>;
Clock SystemClock();

struct RecorderOptions {
  std::string file;
  Clock clock;                                       // default: SystemClock()
  // A clock that only runs forward, in ms, against which steps of clock are told (ClockSteps).
  // Default: CLOCK_BOOTTIME when clock is the default; none with a clock of the caller's, whose
  // time is then taken as it comes.
  std::function<int64_t()> monotonic;
  std::function<int32_t()> historyDays;              // default: the registry's HistoryDays
  // What the history may take, and what it keeps of command lines (default: no bounds, command
  // lines as they come; the daemon reads HistoryBoundsSetting).
  HistoryBounds bounds;
  // Where the recorder says what went wrong (default: standard error and the trace log at level 1).
  std::function<void(const std::string&)> notify;
  HistoryStore::Options store;
};

// What the recorder has done to keep within its bounds and through the clock's steps, since it was
// made.
struct HistoryFigures {
  uint64_t rowsTrimmed = 0;       // rows removed to keep the file within its bound
  uint64_t trims = 0;             // times the bound was reached
  uint64_t instancesNotKept = 0;  // instances past the bound of their user's hour
  uint64_t clockSteps = 0;        // steps of the wall clock seen
  int64_t usedBytes = 0;          // what the file's pages held at the last look (0: not open)
  uint64_t batches = 0;           // transactions written
  uint64_t rowsWritten = 0;       // counts, instances and overdrafts in them
  uint64_t writeFailures = 0;     // opens and writes that failed (a retry that fails again counts)
  uint64_t filesMovedAside = 0;   // corrupt files renamed for a new one
};

class HistoryRecorder : public CensusObserver {
 public:
  // At most one transaction per this many ms.
  static constexpr int64_t kBatchMs = 1000;
  // A session with nothing to write still marks every this many ms that it saw the census, so
  // that after a kill the history knows when it stopped seeing.
  static constexpr int64_t kHeartbeatMs = 10000;
  // A count that falls and is back at least as high within this many ms was not written down:
  // at every request cycle each census empties itself and the answers fill it again within a few
  // milliseconds; without this each cycle would add two rows per application and machine.
  static constexpr int64_t kSettleMs = 2000;
  // A file that could not be used is tried again after this many ms.
  static constexpr int64_t kRetryMs = 60000;
  // A fault of the kind said last is said again only after this many ms, so that a disk that
  // is full again right after each retry does not fill the journal.
  static constexpr int64_t kRepeatNoticeMs = 3600 * 1000;
  static constexpr int64_t kRetentionEveryMs = 24LL * 3600 * 1000;
  // Instance and overdraft records kept while the file cannot be written (a few MB at most).
  static constexpr size_t kMaxPendingRecords = 10000;

  explicit HistoryRecorder(RecorderOptions options);
  // Closes the file without ending the session, as a killed service would leave it; call
  // OnServiceStopped first for an orderly end.
  ~HistoryRecorder() override;

  void OnCensusChanged(std::span<const CountChange> changes) override;
  // The service starts: the census is empty, handles begin again at 1.
  void OnServiceStarted();
  // The service stops: running instances end (service stopped), the session ends.
  void OnServiceStopped();
  // An instance is filed; its start time is the clock's now when startMs is 0.
  void OnInstanceStarted(InstanceRecord instance);
  void OnInstanceEnded(int32_t handle, InstanceEnd how);
  // A running instance stands for another process from now on (a launcher's child).
  void OnInstanceProcess(int32_t handle, uint32_t pid, std::string command);
  // An overdraft began, changed its peak, or ended (endMs set).
  void OnOverdraft(OverdraftRecord overdraft);
  // A step of a start at a cap (stamped here with the history's time).
  void OnStartWait(WaitRecord wait);

  // Writes what is due, retries a failed file, trims old rows once a day and the oldest ones
  // whenever the file is past its bound. wallMs is a reading of the wall clock; Tick() reads it.
  void Tick(int64_t wallMs);
  void Tick() { Tick(options_.clock()); }
  // Writes everything pending now (before a report reads the file); false when the file is not
  // in use.
  bool Flush();

  // The file, open and recording; null while it cannot be used.
  HistoryStore* Store() { return store_.IsOpen() ? &store_ : nullptr; }
  bool Recording() const { return sessionLive_; }
  // Why the file is not in use, empty when it is.
  const std::string& Fault() const { return faultText_; }
  const std::string& file() const { return options_.file; }
  int64_t lastWriteMs() const { return lastWriteMs_; }
  // The counts the recorder follows now: the machines' and the network's of every application it
  // has not forgotten (see ForgetIdleSeries).
  size_t SeriesFollowed() const;

  // The instances running now, in order of their handles.
  std::vector<InstanceRecord> RunningInstances() const;
  // The history's time: the wall clock, but never stepped by a jump alone (see ClockSteps) and
  // never back within a session.
  int64_t Now();
  HistoryFigures Figures() const { return figures_; }
  // Seconds since the last transaction was written; before the first, since the recorder began.
  double SecondsSinceBatch();

 private:
  // One count as it is and as it was last handed to the file.
  struct Series {
    std::string application;
    std::string machine;  // empty: the network count
    int32_t current = 0;
    int32_t recorded = 0;
    // Changes since the count fell below recorded, not yet written: a dip that may fill again.
    std::vector<std::pair<int64_t, int32_t>> dip;
  };
  // Lookups by the census's own texts, without building a key: a change costs no allocation. The
  // hashes take the text eight bytes at a time (every change of a flood looks up two texts); the
  // folded one sets the 0x20 bit of every byte, which puts upper- and lower-case letters together
  // (and some other pairs, which only share a hash). The census spells an application the same
  // way every time, so equal bytes settle most comparisons before any folding.
  struct FoldedHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return WordHash(key, 0x2020202020202020ull); }
  };
  struct FoldedEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b || EqualsFoldedKey(a, b); }
  };
  struct ExactHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return WordHash(key, 0); }
  };
  struct ExactEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  static size_t WordHash(std::string_view key, uint64_t fold) {
    uint64_t h = 0x9E3779B97F4A7C15ull ^ key.size();
    size_t i = 0;
    for (; i + 8 <= key.size(); i += 8) {
      uint64_t word;
      std::memcpy(&word, key.data() + i, 8);
      h = (h ^ (word | fold)) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 29;
    }
    if (i < key.size()) {
      uint64_t word = 0;
      std::memcpy(&word, key.data() + i, key.size() - i);
      h = (h ^ (word | (fold >> (8 * (8 - (key.size() - i)))))) * 0x94D049BB133111EBull;
    }
    return static_cast<size_t>(h ^ (h >> 31));
  }
  struct ApplicationSeries {
    Series net;  // the sum of the machines' counts
    std::unordered_map<std::string, Series, ExactHash, ExactEqual> machines;
    int64_t machineSum = 0;
    bool touched = false;  // changed in the batch being taken
  };
  // Every machine series the census has reported, found in one probe by its application and
  // machine together: the maps above own the series and are asked only for a new pair.
  struct Slot {
    uint64_t hash = 0;
    ApplicationSeries* application = nullptr;  // none: the slot is free
    Series* machine = nullptr;
  };
  std::pair<ApplicationSeries*, Series*> Find(std::string_view application, std::string_view machine);
  void Index(uint64_t hash, ApplicationSeries* application, Series* machine);
  void TickTheFile(int64_t nowMs);
  void ClearSeries();
  // Forgets the counts that are 0, written as 0 and waiting for nothing, once there are many: the
  // census names every application and machine a LAN host cares to invent, and the recorder would
  // otherwise keep each one for the rest of the run. A count forgotten starts again from 0, as
  // the file has it.
  void ForgetIdleSeries();
  static constexpr size_t kForgetAbove = 4096;

  // A change waiting for the next batch; the series outlives it (both are cleared together).
  struct PendingCount {
    const Series* series;
    int64_t atMs;
    int32_t count;
  };

  void Update(Series& s, int32_t value, int64_t at);
  void Emit(const Series& s, int64_t at, int32_t value) { pendingCounts_.push_back({&s, at, value}); }
  void TakePendingCounts(WriteBatch& batch);
  void SettleDips(int64_t nowMs, bool all);
  void TryOpen(int64_t nowMs);
  void StartSession(int64_t nowMs);
  void WritePending(int64_t nowMs, std::optional<std::string> endSession);
  // A corrupt file is moved aside and a new one begins; false when that failed too (then said).
  bool MoveCorruptFileAside(int64_t nowMs);
  void Failed(StoreFault fault, const std::string& why, int64_t nowMs);
  void Wrote(const WriteBatch& batch);
  void Notify(const std::string& text);
  template <typename Record>
  static void Keep(std::vector<Record>& list, Record record) {
    if (list.size() >= kMaxPendingRecords) list.erase(list.begin());
    list.push_back(std::move(record));
  }
  int64_t Clamp(int64_t t);
  // The wall clock's reading as the history takes it; a step taken ends the session there.
  int64_t Follow(int64_t wallMs);
  void TakeStep(int64_t fromMs, int64_t toMs);
  int64_t MonotonicNow();
  // The command line as it is kept: secrets masked, cut to the bound.
  std::string KeptCommand(std::string command) const;
  // Whether the instance's user may add it to the history in this hour (the bound, said once an
  // hour per user when reached).
  bool MayKeep(const InstanceRecord& instance);
  void KeepWithinBound(int64_t nowMs);
  static constexpr int64_t kUserHourMs = 3600 * 1000;

  RecorderOptions options_;
  HistoryStore store_;
  bool runActive_ = false;
  bool newRun_ = false;
  bool sessionLive_ = false;
  int64_t lastNow_ = 0;
  int64_t lastWriteMs_ = 0;
  int64_t lastBatchMono_ = 0;  // on MonotonicNow(): the last transaction, or the recorder's start
  int64_t retryAtMs_ = 0;
  int64_t nextRetentionMono_ = 0;  // on MonotonicNow()
  // The daily trim's own now: it moves on with the forward-running clock, so that no step of the
  // wall clock, taken or not, removes rows by itself.
  bool trimClockSet_ = false;
  int64_t trimNowMs_ = 0;
  int64_t trimMono_ = 0;
  ClockSteps steps_;
  HistoryFigures figures_;
  // The bound's trims since it was last said, said again after kRepeatNoticeMs.
  int64_t boundSaidMs_ = 0;
  bool boundSaid_ = false;
  BoundTrim unsaidTrims_;
  uint64_t unsaidTrimCount_ = 0;
  struct UserHour {
    int64_t beginMs = 0;
    int32_t instances = 0;
    bool said = false;
  };
  std::map<uint32_t, UserHour> userHours_;
  std::set<int32_t> notKept_;  // handles of running instances past their user's bound
  std::optional<StoreFault> fault_;
  std::string faultText_;
  std::optional<StoreFault> lastSaid_;  // the last fault said, and when
  int64_t lastSaidMs_ = 0;
  bool faultSaid_ = false;  // the present fault was said, so its end is said too

  std::unordered_map<std::string, ApplicationSeries, FoldedHash, FoldedEqual> series_;
  std::deque<std::pair<int64_t, Series*>> dips_;  // series with a dip, oldest first
  std::vector<ApplicationSeries*> touched_;        // applications changed in the batch being taken
  std::vector<Slot> slots_;                        // a power of two long, at most half used
  size_t slotsUsed_ = 0;
  size_t forgetAt_ = kForgetAbove;  // machine series that start the next forgetting
  std::map<int32_t, InstanceRecord> running_;
  std::map<std::pair<std::string, int64_t>, OverdraftRecord> openOverdrafts_;

  std::vector<PendingCount> pendingCounts_;
  std::vector<InstanceRecord> pendingInstances_;
  std::vector<OverdraftRecord> pendingOverdrafts_;
  std::vector<WaitRecord> pendingWaits_;
};

}  // namespace vendrake::history
