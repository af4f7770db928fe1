// The history's settings under HKEY_LOCAL_MACHINE "Software\Orvane", read afresh at every use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vendrake::history {

inline constexpr std::string_view kHistoryFileValue = "HistoryFile";
inline constexpr std::string_view kHistoryDaysValue = "HistoryDays";
inline constexpr int32_t kDefaultHistoryDays = 400;
// A hundred years: more would overflow nothing, but means "keep everything" just as well.
inline constexpr int32_t kMaxHistoryDays = 36500;

// The history file; empty (the value missing, empty or not text) means no history.
std::string HistoryFileSetting();
// How many days of history are kept: the dword, or the default when it is missing, not a number
// or below 1.
int32_t HistoryDaysSetting();

}  // namespace vendrake::history
