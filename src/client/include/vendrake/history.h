// The service's history, read from the bus (interface com.orvane.Vendrake.History): use per
// application and step, the periods the service did not see, this machine's instances with who
// ran them. Times are UTC milliseconds since 1970.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vendrake/bus.h"

namespace vendrake {

struct HistoryStep {
  std::string Application;
  int32_t Step = 0;      // the step [Boundaries[Step], Boundaries[Step + 1])
  int32_t Peak = 0;      // the highest count held in the step (0 when nothing of it was seen)
  double Average = 0;    // the count averaged over the seen time of the step
  int64_t InUseMs = 0;   // seen time with a count above 0
  int64_t SeenMs = 0;    // time of the step that the service saw
};

struct HistoryPeriod {
  int64_t BeginMs = 0;
  int64_t EndMs = 0;
};

struct HistoryCap {
  std::string Application;
  int32_t Cap = 0;
};

struct HistoryOverdraft {
  std::string Application;
  int32_t Cap = 0;
  int64_t BeginMs = 0;
  int64_t EndMs = 0;  // 0 while it lasts
  int32_t Peak = 0;
};

struct HistoryInstance {
  std::string Application;
  int32_t Handle = 0;
  uint32_t Uid = 0;
  std::string User;
  uint32_t Pid = 0;
  std::string Command;
  int64_t StartMs = 0;
  int64_t EndMs = 0;  // 0 while it runs
  std::string How;    // "Terminate", "release", "client left the bus", "service stopped"; "" while it runs
};

struct HistoryReport {
  std::vector<int64_t> Boundaries;        // as asked
  std::vector<HistoryStep> Steps;         // per application (in order of names), per step
  std::vector<HistoryPeriod> Unseen;      // periods the service did not see
  std::vector<HistoryCap> Caps;           // applications of the report that have a cap
  std::vector<HistoryOverdraft> Overdrafts;
};

struct HistoryExtent {
  int64_t FirstMs = 0;                    // the history's first record; 0 while it has none
  std::vector<std::string> Applications;  // every application it names, in order of names
};

struct HistoryStatus {
  std::string File;
  bool Recording = false;
  std::string Fault;  // why the file is not written, empty when it is
};

// Each call throws vendrake::Error; a history that cannot be read is the error
// com.orvane.Vendrake.History.Error.Unavailable with the reason as its description.
class History {
 public:
  explicit History(Bus bus) : bus_(std::move(bus)) {}

  // boundaries b0 < b1 < ... < bn give the steps; applications empty: every one in use; local:
  // this machine's instances instead of the network count.
  HistoryReport Report(const std::vector<int64_t>& boundaries, const std::vector<std::string>& applications,
                       bool local) const;
  // This machine's instances that ran at some time in [sinceMs, untilMs).
  std::vector<HistoryInstance> Instances(int64_t sinceMs, int64_t untilMs) const;
  // This machine's instances running now.
  std::vector<HistoryInstance> Running() const;
  HistoryStatus Status() const;
  // What the history holds. A service from before this call answers
  // org.freedesktop.DBus.Error.UnknownMethod.
  HistoryExtent Extent() const;

 private:
  Bus bus_;
};

}  // namespace vendrake
