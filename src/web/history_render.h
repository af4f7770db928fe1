// The history page and its CSV download: the network's peak per hour or day of every application
// with its cap and the overdrafts of the step, as a table that the page's script draws as a chart.
#pragma once

#include <string>
#include <string_view>

#include "web/page_data.h"

namespace vendrake::web {

// The period a query asks for ("period=day", "week" or "month"); anything else is "day".
std::string PeriodOf(std::string_view query);

std::string RenderHistoryPage(const HistoryView& view, const std::string& version);

// step_start,application,peak,cap,overdrafts: one row per step and application.
std::string RenderHistoryCsv(const HistoryView& view);

}  // namespace vendrake::web
