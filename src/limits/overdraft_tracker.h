// Overdrafts: whenever the census shows an application above its cap, for whatever reason (a start
// with a warning, two machines starting at the same moment, a peer with another cap or none), an
// overdraft is open until the network count falls back to the cap and stays there for a moment.
// The moment matters: every request cycle empties the census and the answers fill it again within
// milliseconds, so a count that dips for less than that is the census being rebuilt, not the end
// of the overdraft. A broadcast census has no lock,
// so overdrafts happen; this makes every one of them seen: in the trace log (begin, and end with
// the peak), in the history (through OverdraftHistory) and in the metrics (Figures).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "census/census_events.h"
#include "limits/limit_settings.h"

namespace vendrake {

struct Overdraft {
  std::string application;  // as the census spells it
  int32_t cap = 0;          // the cap when it began
  int32_t count = 0;        // the network count: at the begin, or the one that ended it
  int32_t peak = 0;         // the highest network count while it was open
  double seconds = 0;       // how long it lasted (0 at the begin)
};

// Where overdrafts are kept for later (the usage history). Called on the service's thread, at the
// moment the overdraft begins or ends, so a keeper stamps it with its own clock.
class OverdraftHistory {
 public:
  virtual ~OverdraftHistory() = default;
  virtual void OnOverdraftBegan(const Overdraft& overdraft) = 0;
  virtual void OnOverdraftEnded(const Overdraft& overdraft) = 0;
};

// What the metrics and the status show of one application's limit.
struct LimitFigures {
  std::string application;
  std::optional<int32_t> cap;  // none once its cap was removed (the counters stay)
  bool overdraft = false;
  uint64_t refusedStarts = 0;
  uint64_t overdrafts = 0;      // begun, the open one included
  double overdraftSeconds = 0;  // ended ones and the open one so far
  // The line at the cap (LIMIT_ACTION queue): shown where the action is queue or starts have
  // waited in this run.
  bool line = false;
  int32_t waiting = 0;  // in this machine's line now
  // Refused starts by why: at once at the cap, a wait that ran out, a keeper out of reach.
  uint64_t refusedAtCap = 0;
  uint64_t refusedTimedOut = 0;
  uint64_t refusedUnreachable = 0;
  // Ended waits (let in, run out, or left), as counts of waits up to each of kWaitBuckets seconds.
  std::vector<uint64_t> waitBuckets;
  uint64_t waitsEnded = 0;
  double waitSecondsSum = 0;
};

// The upper bounds of the wait histogram's buckets, in seconds.
inline constexpr double kWaitBuckets[] = {0.1, 1, 5, 15, 60, 300, 900, 3600};

class OverdraftTracker : public CensusObserver {
 public:
  using SettingsReader = std::function<LimitSettings()>;
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;

  // The caps are read through read at most once per second of the clock (a census change comes
  // with every datagram; the registry file is read afresh at that pace) and at every Tick.
  // An overdraft ends when the count has been at or below the cap for settleSeconds; it is then
  // taken to have ended when the count fell back.
  static constexpr double kDefaultSettleSeconds = 2.0;

  explicit OverdraftTracker(SettingsReader read = ReadLimitSettings, Clock clock = MonotonicSeconds,
                            double settleSeconds = kDefaultSettleSeconds);

  void SetHistory(OverdraftHistory* history) { history_ = history; }

  void OnCensusChanged(std::span<const CountChange> changes) override;
  // Reads the caps again and looks at every capped application: a cap changed in the file opens or
  // ends overdrafts without any change of the census, and an overdraft whose count has settled at
  // the cap ends. The service calls it once a second.
  void Tick();
  // The service stops and its census goes with it: open overdrafts end now, and the counts are
  // forgotten (the counters stay for the rest of the process).
  void OnServiceStopped();
  // A start refused at the cap (counted for the metrics), and why: "cap" (at once), "timeout" (its
  // wait ran out), "unreachable" (its seat keeper could not decide).
  void NoteRefusedStart(std::string_view application, std::string_view reason = "cap");
  // A start entered (+1) or left (-1) this machine's line.
  void NoteWaiting(std::string_view application, int delta);
  // A wait ended after seconds (let in, run out, or its client left).
  void NoteWaitEnded(std::string_view application, double seconds);

  // Every capped application, and every one with a refusal or an overdraft in this run, by folded
  // name. Figures of capped applications that the census does not hold carry the file's spelling.
  // The caps are those of the file at most a second ago.
  std::vector<LimitFigures> Figures();
  // The settings as last read.
  const LimitSettings& Settings() const { return settings_; }
  // The network count as the tracker follows it from the census changes: the sum of the counts
  // the census holds machine by machine.
  int32_t NetworkCount(std::string_view application) const;

  static double MonotonicSeconds();

 private:
  struct Tracked {
    std::string spelling;  // the census's, else the file's
    int32_t netCount = 0;  // the sum of the census's machine records
    bool open = false;
    int32_t openCap = 0;
    int32_t peak = 0;
    double openedAt = 0;
    std::optional<double> backAt;  // open, and back at or below the cap since then
    uint64_t refusedStarts = 0;
    uint64_t overdrafts = 0;
    double closedSeconds = 0;
    int32_t waiting = 0;
    uint64_t refusedTimedOut = 0;
    uint64_t refusedUnreachable = 0;
    std::vector<uint64_t> waitBuckets;
    uint64_t waitsEnded = 0;
    double waitSecondsSum = 0;
    // The cap as the settings of generation capGeneration give it: looked up again only when the
    // caps have been read since, not at every change of the count.
    uint64_t capGeneration = 0;
    std::optional<int32_t> cap;
    bool HasHistory() const { return open || refusedStarts != 0 || overdrafts != 0 || waiting != 0 || waitsEnded != 0; }
  };

  void ReadSettingsIfStale();
  void ReadSettings();
  void Evaluate(Tracked& tracked);
  void Begin(Tracked& tracked, int32_t cap);
  void End(Tracked& tracked, double endedAt);
  // Looks again at the open overdrafts, whose counts may have settled since.
  void EvaluateOpen();
  // Forgets an application that left the census and has nothing to show.
  void ForgetIfIdle(const std::string& folded);

  SettingsReader read_;
  Clock clock_;
  OverdraftHistory* history_ = nullptr;
  LimitSettings settings_;
  double settleSeconds_;
  double settingsReadAt_ = 0;
  bool settingsRead_ = false;
  uint64_t settingsGeneration_ = 0;  // counts the reads of the settings
  std::unordered_map<std::string, Tracked> apps_;  // by folded name
  std::unordered_set<std::string> open_;           // folded names of the open overdrafts
};

}  // namespace vendrake
