// Reports of use over a period, read from the history: per application and per step, the exact
// peak, the time-weighted average and the time in use of the network count (or of this machine's
// own count of instances), with the periods the service did not see.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "history/history_store.h"
#include "history/history_types.h"
#include "history/step_figures.h"

namespace vendrake::history {

// The most steps a report may have (an hourly report over more than eleven years).
inline constexpr size_t kMaxReportSteps = 100000;

struct ReportQuery {
  // The step boundaries b0 < b1 < ... < bn: the period is [b0, bn), the steps [b(k), b(k+1)).
  // Callers choose them (whole hours, days in their time zone, ...).
  std::vector<int64_t> boundaries;
  // Applications by name, letter case ignored; empty: every application in use in the period.
  std::vector<std::string> applications;
  // This machine's own count of instances instead of the network count.
  bool local = false;
};

struct ApplicationUsage {
  std::string application;
  std::vector<StepFigures> steps;  // one per step
};

struct UsageReport {
  std::vector<int64_t> boundaries;
  std::vector<ApplicationUsage> applications;  // in order of their names, letter case ignored
  std::vector<Period> unseen;                  // within [b0, min(bn, now))
  std::vector<OverdraftRecord> overdrafts;     // that overlap the period
};

// Throws std::invalid_argument for boundaries that are not increasing, fewer than two or more
// than kMaxReportSteps + 1.
void CheckBoundaries(const std::vector<int64_t>& boundaries);

// Throws std::invalid_argument for boundaries that are not increasing, fewer than two or more
// than kMaxReportSteps + 1, and SqliteError when the file cannot be read.
UsageReport BuildUsageReport(HistoryStore& store, const ReportQuery& query, int64_t nowMs);

}  // namespace vendrake::history
