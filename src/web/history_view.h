// The history's figures for the history page, read on the event loop from the recorder's file as
// the bus's Report reads them (the recorder is flushed first, so the last minutes are in).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "history/history_recorder.h"
#include "web/page_data.h"

namespace vendrake::web {

using CapOf = std::function<std::optional<int32_t>(std::string_view application)>;

// The steps of a period ending with the current hour or day, UTC.
std::vector<int64_t> PeriodBoundaries(const std::string& period, int64_t nowMs);

HistoryView BuildHistoryView(history::HistoryRecorder& recorder, const CapOf& capOf,
                             const std::string& period);

}  // namespace vendrake::web
