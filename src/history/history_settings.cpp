#include "history/history_settings.h"

#include <algorithm>
#include <variant>

#include "support/config.h"
#include "support/registry.h"
#include "support/service_error.h"

namespace vendrake::history {

std::string HistoryFileSetting() {
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kOrvaneKey, kHistoryFileValue, RegVariant{});
  if (const std::string* text = std::get_if<std::string>(&value)) return *text;
  return {};
}

int32_t HistoryDaysSetting() {
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kOrvaneKey, kHistoryDaysValue, kDefaultHistoryDays);
  int32_t days = kDefaultHistoryDays;
  try {
    days = ToInt32(value);
  } catch (const ServiceError&) {
    return kDefaultHistoryDays;
  }
  if (days < 1) return kDefaultHistoryDays;
  return std::min(days, kMaxHistoryDays);
}

}  // namespace vendrake::history
