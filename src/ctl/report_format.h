// How `vendrakectl report` and `who` print: a table for people, CSV and JSON for programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/options.h"
#include "vendrake/history.h"

namespace vendrake::ctl {

struct ReportView {
  HistoryReport report;
  ReportStep step = ReportStep::kDay;
  bool local = false;
  int64_t nowMs = 0;
  // Where the period reached before the history's first record: that record, where the report
  // starts instead; 0 otherwise.
  int64_t historyBeginsMs = 0;
};

// The first of asked that is none of known (letter case ignored), as an error line with the names
// known; empty when every one is known.
std::string UnknownApplication(const std::vector<std::string>& asked, const std::vector<std::string>& known);

// A heading line, one line per application and step, then the periods the service did not see
// and the overdrafts.
std::string FormatReportTable(const ReportView& view);
// application,begin,end,peak,average,in_use_seconds,seen_seconds; times in ISO 8601 with the
// local offset; peak and average empty where nothing of the step was seen.
std::string FormatReportCsv(const ReportView& view);
// One JSON object: period, step, applications with their cap and steps, unseen, overdrafts.
std::string FormatReportJson(const ReportView& view);

// This machine's running instances: application, handle, user, uid, pid, since, for how long,
// command.
std::string FormatWhoTable(const std::vector<HistoryInstance>& running, int64_t nowMs);
std::string FormatWhoJson(const std::vector<HistoryInstance>& running, int64_t nowMs);

}  // namespace vendrake::ctl
