/*
 * Reads the history's values under the Orvane key and turns each into a usable setting, taking a
 * default whenever a value is missing, not a number or out of range. NumberSetting serves the
 * bounds, while HistoryDaysSetting hands its default to the registry call itself.
 */
#include "history/history_settings.h"

#include <algorithm>
#include <variant>

#include "history/process_identity.h"
#include "support/config.h"
#include "support/registry.h"
#include "support/service_error.h"

namespace vendrake::history {

namespace {

// A number of the Orvane key: a dword, or text holding a number; fallback when it is missing or
// not a number.
int64_t NumberSetting(std::string_view name, int64_t fallback) {
  // An empty variant as the default lets the monostate check tell a missing value from a present
  // one.
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kOrvaneKey, name, RegVariant{});
  if (std::holds_alternative<std::monostate>(value)) return fallback;
  try {
    // A ServiceError from the conversion means the value is not a number, which also yields
    // fallback.
    return ToInt32(value);
  } catch (const ServiceError&) {
    return fallback;
  }
}

}  // namespace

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
  // 0 or below gives 400 days; 50000 is cut to 36500.
  if (days < 1) return kDefaultHistoryDays;
  return std::min(days, kMaxHistoryDays);
}

HistoryBounds HistoryBoundsSetting() {
  HistoryBounds bounds;
  // 0 lifts the bound; below 0 (a dword above 2^31) is unreadable, so the default.
  int64_t megabytes = NumberSetting(kHistoryMaxMegabytesValue, kDefaultHistoryMaxMegabytes);
  if (megabytes < 0) megabytes = kDefaultHistoryMaxMegabytes;
  // 0 stays 0 (no bound); 1024 gives 1073741824 bytes, and 5000000 is cut to 1048576 MB.
  if (megabytes > 0) megabytes = std::clamp(megabytes, kMinHistoryMaxMegabytes, kMaxHistoryMaxMegabytes);
  bounds.maxBytes = megabytes * 1024 * 1024;

  int64_t command = NumberSetting(kHistoryCommandBytesValue, kDefaultHistoryCommandBytes);
  if (command < 0) command = kDefaultHistoryCommandBytes;
  bounds.commandBytes = static_cast<int32_t>(std::min<int64_t>(command, kMaxCommandBytes));

  int64_t perHour = NumberSetting(kHistoryInstancesPerUserHourValue, kDefaultHistoryInstancesPerUserHour);
  // 0 is kept and lifts the bound; nothing caps it above.
  bounds.instancesPerUserHour =
      static_cast<int32_t>(perHour < 0 ? kDefaultHistoryInstancesPerUserHour : perHour);

  // A missing value reads as 0, so secrets are masked unless the value is positive.
  bounds.keepSecrets = NumberSetting(kHistoryKeepSecretsValue, 0) > 0;

  RegVariant group = GetRegValue(HKEY_LOCAL_MACHINE, kOrvaneKey, kHistoryGroupValue, RegVariant{});
  if (const std::string* text = std::get_if<std::string>(&group)) {
    bounds.readersGroup = *text;
  } else {
    // Only a missing or non-text value gets the default; an empty text stays empty and keeps the
    // service's group.
    bounds.readersGroup = "vendrake";
  }
  return bounds;
}

}  // namespace vendrake::history
