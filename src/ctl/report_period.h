// The period and the steps of a report, in the local time zone of whoever asks: WHEN texts
// (ISO 8601 or relative to now) and the boundaries of whole minutes, hours, days, weeks (from
// Monday) and months between them. Times are UTC milliseconds since 1970.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ctl/options.h"

namespace vendrake::ctl {

// The most steps a report asks for (the service serves no more).
inline constexpr size_t kMaxSteps = 100000;

// "now", "today", "yesterday"; relative "-30s", "-15m", "-12h", "-7d", "-4w"; ISO 8601
// "2025-01-06", "2025-01-06T14:30", "2025-01-06 14:30:15", each optionally with "Z" or an offset
// such as "+02:00" (without one, local time). Throws UsageError.
int64_t ParseWhen(const std::string& text, int64_t nowMs);

// The default --since for a step: an hour, 24 hours, 7 days, 4 weeks or 365 days before until.
int64_t DefaultSince(ReportStep step, int64_t untilMs);

// sinceMs, then every whole minute, hour, day, week or month after it, then untilMs. Throws UsageError
// when until is not after since or the steps would be more than kMaxSteps.
std::vector<int64_t> StepBoundaries(int64_t sinceMs, int64_t untilMs, ReportStep step);

// Whether ms begins a whole minute, hour, day, week or month in local time.
bool IsWholeStep(int64_t ms, ReportStep step);

// Local time texts: "2025-01-06 14:30" (minutes), ISO 8601 with the local offset
// ("2025-01-06T14:30:00+01:00"), and a duration such as "3d 4h", "2h 05m", "45s".
std::string LocalMinutes(int64_t ms);
std::string LocalIso(int64_t ms);
std::string Duration(int64_t ms);
// The label of a step that begins at ms: "2025-01-06 14:05" (minute, hour), "2025-01-06 Mon", "2025-01".
std::string StepLabel(int64_t ms, ReportStep step, bool aligned);
const char* StepName(ReportStep step);

}  // namespace vendrake::ctl
