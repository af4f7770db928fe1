/*
 * Converts between UTC milliseconds and local calendar time with localtime_r, mktime and timegm,
 * to read WHEN texts, lay out step boundaries and print times. NextBoundary is the core:
 * StepBoundaries chains it from since to until, and IsWholeStep asks whether stepping from ms-1
 * lands on ms. FromLocal lets mktime normalize out-of-range fields, such as day 32 or month 12,
 * and choose daylight saving time. Bad input throws UsageError quoting the text.
 */
#include "ctl/report_period.h"

#include <cstdio>
#include <ctime>

namespace vendrake::ctl {

namespace {

// All durations are in milliseconds.
constexpr int64_t kSecond = 1000;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;

std::tm Local(int64_t ms) {
  // Floor division, so that -1 ms gives (-1-999)/1000 = -1 s, the second before the epoch, rather
  // than 0.
  std::time_t t = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

int64_t FromLocal(std::tm tm) {
  tm.tm_isdst = -1;  // whatever daylight saving time says on that day
  // mktime normalizes overflowing fields: tm_mday 32 of January becomes 1 February.
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

int64_t LocalMidnight(int64_t ms) {
  std::tm tm = Local(ms);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  return FromLocal(tm);
}

// The first whole step strictly after ms.
int64_t NextBoundary(int64_t ms, ReportStep step) {
  std::tm tm = Local(ms);
  tm.tm_min = tm.tm_sec = 0;
  switch (step) {
    case ReportStep::kMinute:
      // Every zone's offset is whole minutes: the UTC minute is the local one.
      return (ms / kMinute - (ms % kMinute < 0 ? 1 : 0) + 1) * kMinute;
    case ReportStep::kHour: {
      // Hours are counted on the UTC clock, so that the hour repeated at the end of summer time
      // is a step of its own rather than none.
      int64_t next = (ms / kHour + 1) * kHour;
      // Zones with a half-hour offset: the local whole hour.
      std::tm at = Local(next);
      // Example at +05:30: the next UTC hour, 10:00 UTC, is 15:30 local, so 30 minutes come off
      // and give 15:00 local. If that is not after ms, an hour is added.
      next -= at.tm_min * kMinute;
      return next > ms ? next : next + kHour;
    }
    case ReportStep::kDay:
      tm.tm_hour = 0;
      // A month end rolls over through mktime.
      tm.tm_mday += 1;
      return FromLocal(tm);
    case ReportStep::kWeek:
      tm.tm_hour = 0;
      // (tm_wday+6)%7 counts days since Monday: on a Wednesday that is 2, so 5 days are added. On
      // a Monday 7 days are added, keeping the result strictly after ms.
      tm.tm_mday += 7 - (tm.tm_wday + 6) % 7;  // the next Monday
      return FromLocal(tm);
    case ReportStep::kMonth:
      tm.tm_hour = 0;
      tm.tm_mday = 1;
      // Month 12 becomes January of the next year through mktime.
      tm.tm_mon += 1;
      return FromLocal(tm);
  }
  // Reached only for a value outside the enumerators.
  return ms + kDay;
}

bool IsDigits(const std::string& s, size_t from, size_t n) {
  // Out of range counts as not digits, so callers can probe past the end of the text.
  if (from + n > s.size()) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Called only after IsDigits, so stoi sees digits only.
int Number(const std::string& s, size_t from, size_t n) { return std::stoi(s.substr(from, n)); }

int64_t ParseIso(const std::string& text) {
  const std::string bad = "cannot read the time '" + text + "' (ISO 8601, e.g. 2025-01-06 or 2025-01-06T14:30, or -7d)";
  // At least "YYYY-MM-DD" is needed.
  if (!IsDigits(text, 0, 4) || text.size() < 10 || text[4] != '-' || !IsDigits(text, 5, 2) || text[7] != '-' ||
      !IsDigits(text, 8, 2))
    throw UsageError(bad);
  std::tm tm{};
  tm.tm_year = Number(text, 0, 4) - 1900;
  tm.tm_mon = Number(text, 5, 2) - 1;
  tm.tm_mday = Number(text, 8, 2);
  size_t i = 10;
  if (i < text.size()) {
    // The time follows 'T' or a space as HH:MM; the i+3 check makes sure the colon exists.
    if ((text[i] != 'T' && text[i] != ' ') || !IsDigits(text, i + 1, 2) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !IsDigits(text, i + 4, 2))
      throw UsageError(bad);
    tm.tm_hour = Number(text, i + 1, 2);
    tm.tm_min = Number(text, i + 4, 2);
    i += 6;
    if (i < text.size() && text[i] == ':') {
      if (!IsDigits(text, i + 1, 2)) throw UsageError(bad);
      tm.tm_sec = Number(text, i + 1, 2);
      i += 3;
    }
  }
  // A seconds value of 60 is accepted.
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
    throw UsageError(bad);
  // Without a zone the fields are taken as local time.
  if (i == text.size()) return FromLocal(tm);
  // A zone: Z, or +HH:MM / -HH:MM / +HHMM / +HH.
  int64_t offset = 0;
  if (text[i] == 'Z' && i + 1 == text.size()) {
    offset = 0;
  } else if ((text[i] == '+' || text[i] == '-') && IsDigits(text, i + 1, 2)) {
    int sign = text[i] == '-' ? -1 : 1;
    int hours = Number(text, i + 1, 2);
    int minutes = 0;
    size_t j = i + 3;
    // The colon is optional, so "+0530" and "+05:30" are the same, and "+05" alone means whole
    // hours.
    if (j < text.size() && text[j] == ':') ++j;
    if (j < text.size()) {
      if (!IsDigits(text, j, 2) || j + 2 != text.size()) throw UsageError(bad);
      minutes = Number(text, j, 2);
    }
    offset = sign * (hours * kHour + minutes * kMinute);
  } else {
    throw UsageError(bad);
  }
  // timegm reads the fields as UTC and the offset is then taken off: 14:30+02:00 gives 12:30Z.
  return static_cast<int64_t>(timegm(&tm)) * 1000 - offset;
}

}  // namespace

int64_t ParseWhen(const std::string& text, int64_t nowMs) {
  if (text == "now") return nowMs;
  if (text == "today") return LocalMidnight(nowMs);
  if (text == "yesterday") {
    std::tm tm = Local(nowMs);
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    tm.tm_mday -= 1;
    return FromLocal(tm);
  }
  // A relative time is '-', digits, then a unit letter. An unknown unit falls through to ParseIso,
  // which rejects it.
  if (text.size() >= 3 && text[0] == '-' && IsDigits(text, 1, text.size() - 2)) {
    // At most ten digits, which keeps n·7·kDay within int64.
    if (text.size() > 12) throw UsageError("the time '" + text + "' lies too far back");
    int64_t n = std::stoll(text.substr(1, text.size() - 2));
    switch (text.back()) {
      case 's':
        return nowMs - n * kSecond;
      case 'm':
        return nowMs - n * kMinute;
      case 'h':
        return nowMs - n * kHour;
      case 'd':
        return nowMs - n * kDay;
      case 'w':
        return nowMs - n * 7 * kDay;
      default:
        break;
    }
  }
  return ParseIso(text);
}

// Example for days: local midnight gives NextBoundary(midnight-1) = midnight, so it is true; 00:01
// yields the next midnight, so it is false.
bool IsWholeStep(int64_t ms, ReportStep step) { return NextBoundary(ms - 1, step) == ms; }

// Fixed lengths, not calendar ones: a month report looks back 365 days, whatever the year.
int64_t DefaultSince(ReportStep step, int64_t untilMs) {
  switch (step) {
    case ReportStep::kMinute:
      return untilMs - kHour;
    case ReportStep::kHour:
      return untilMs - kDay;
    case ReportStep::kDay:
      return untilMs - 7 * kDay;
    case ReportStep::kWeek:
      return untilMs - 28 * kDay;
    case ReportStep::kMonth:
      return untilMs - 365 * kDay;
  }
  return untilMs - 7 * kDay;
}

std::vector<int64_t> StepBoundaries(int64_t sinceMs, int64_t untilMs, ReportStep step) {
  if (untilMs <= sinceMs) throw UsageError("the period is empty: --until must lie after --since");
  std::vector<int64_t> b = {sinceMs};
  // Example by hour from 10:20 to 13:00: the boundaries are {10:20, 11:00, 12:00, 13:00}.
  for (int64_t t = NextBoundary(sinceMs, step); t < untilMs; t = NextBoundary(t, step)) {
    // A boundary that does not advance is skipped rather than repeated.
    if (t <= b.back()) continue;
    b.push_back(t);
    if (b.size() > kMaxSteps) throw UsageError("the report would have too many steps; choose a longer --by");
  }
  b.push_back(untilMs);
  return b;
}

std::string LocalMinutes(int64_t ms) {
  std::tm tm = Local(ms);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &tm);
  return text;
}

std::string LocalIso(int64_t ms) {
  std::tm tm = Local(ms);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is in seconds: -19800 becomes -330 minutes, which prints "-05:30".
  long offset = tm.tm_gmtoff / 60;
  char zone[48];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', (offset < 0 ? -offset : offset) / 60,
                (offset < 0 ? -offset : offset) % 60);
  return std::string(text) + zone;
}

std::string Duration(int64_t ms) {
  // Truncated to whole seconds, with two units at most: 90061 s gives "1d 01h" and 3725 s gives
  // "1h 02m".
  int64_t s = ms / 1000;
  char text[32];
  if (s >= 86400) {
    std::snprintf(text, sizeof text, "%lldd %02lldh", static_cast<long long>(s / 86400),
                  static_cast<long long>(s % 86400 / 3600));
  } else if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lldh %02lldm", static_cast<long long>(s / 3600),
                  static_cast<long long>(s % 3600 / 60));
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%lldm %02llds", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%llds", static_cast<long long>(s));
  }
  return text;
}

std::string StepLabel(int64_t ms, ReportStep step, bool aligned) {
  std::tm tm = Local(ms);
  char text[32];
  const char* format = "%Y-%m-%d %H:%M";
  // Minute and hour steps, and any step that is not aligned, keep the full date and minute.
  if (aligned) {
    switch (step) {
      case ReportStep::kMinute:
      case ReportStep::kHour:
        break;
      case ReportStep::kDay:
      case ReportStep::kWeek:
        format = "%Y-%m-%d %a";
        break;
      case ReportStep::kMonth:
        format = "%Y-%m";
        break;
    }
  }
  std::strftime(text, sizeof text, format, &tm);
  return text;
}

const char* StepName(ReportStep step) {
  switch (step) {
    case ReportStep::kMinute:
      return "minute";
    case ReportStep::kHour:
      return "hour";
    case ReportStep::kDay:
      return "day";
    case ReportStep::kWeek:
      return "week";
    case ReportStep::kMonth:
      return "month";
  }
  return "day";
}

}  // namespace vendrake::ctl
