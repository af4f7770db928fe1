/*
 * Turns what the registry holds under the Limits key, LIMIT_ACTION and LIMIT_WAIT_SECONDS into a
 * LimitSettings: valid caps go to caps_, and everything unusable goes to problems_ as a message
 * for the trace log. byName_ maps each folded application name to one of the two lists, with the
 * sign of its index telling which. ReadLimitSettings reads the registry anew at every call and
 * hands the raw values to FromValues, which does all the judging.
 */
#include "limits/limit_settings.h"

#include "census/protocol.h"
#include "support/config.h"
#include "support/error_track.h"
#include "support/keyed_collection.h"

namespace vendrake {

namespace {

// A dword is read as int32_t, so the largest cap it can give is INT32_MAX.
constexpr int64_t kLargestCap = INT32_MAX;

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Names the registry type of a value that is not a dword, for the message that says why it caps
// nothing.
std::string TypeName(int32_t type) {
  switch (type) {
    case REG_SZ:
      return "text";
    case 2:
      return "expandable text (hex(2))";
    case 3:
      return "binary (hex)";
    case 7:
      return "a text list (hex(7))";
    case 11:
      return "a qword (hex(b))";
    default:
      return "of registry type " + std::to_string(type);
  }
}

// Why a value of the Limits key caps nothing, or empty when it is a valid cap.
std::string CapValueProblem(const RegNamedValue& value) {
  const std::string shown = "Limits value \"" + value.name + "\"";
  if (value.name.empty()) return "Limits: the key's unnamed value (@) names no application; ignored";
  if (!IsCappableName(value.name) || !IsWireSafeAppName(value.name))
    return shown + " names no application the census can carry; ignored";
  if (value.type != REG_DWORD) return shown + " is " + TypeName(value.type) + ", not a dword; no cap";
  const int32_t* cap = std::get_if<int32_t>(&value.value);
  if (value.status != kRegSuccess || cap == nullptr)
    return shown + " cannot be read as a dword (status " + std::to_string(value.status) + "); no cap";
  // A dword above 0x7FFFFFFF arrives as a negative int32_t, so a negative cap is one too large
  // rather than one below zero.
  if (*cap < 0) {
    return shown + " is dword:" + HexNumber(*cap) + ", above the largest cap " + std::to_string(kLargestCap) +
           "; no cap";
  }
  return {};
}

}  // namespace

bool IsCappableName(std::string_view application) {
  if (application.empty()) return false;
  for (char c : application) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::optional<int32_t> LimitSettings::CapOf(std::string_view application) const {
  // With no caps, every entry in byName_ points at a problem, so the answer is none without
  // folding the name.
  if (caps_.empty()) return std::nullopt;
  auto it = byName_.find(FoldKey(application));
  // A negative index points into problems_: that name's value exists but caps nothing.
  if (it == byName_.end() || it->second < 0) return std::nullopt;
  return caps_[static_cast<size_t>(it->second)].cap;
}

const LimitProblem* LimitSettings::ProblemOf(std::string_view application) const {
  // With no problems, every entry in byName_ points at a cap.
  if (problems_.empty()) return nullptr;
  auto it = byName_.find(FoldKey(application));
  if (it == byName_.end() || it->second >= 0) return nullptr;
  // Decodes -1 - index. For example, an entry of -3 gives problems_[2].
  return &problems_[static_cast<size_t>(-1 - it->second)];
}

LimitSettings LimitSettings::FromValues(int32_t keyStatus, const std::vector<RegNamedValue>& values,
                                        const RegVariant& action, const RegVariant& wait) {
  LimitSettings settings;
  // A failed read of the key leaves the settings unconfigured, but the action and the wait below
  // are still judged.
  settings.configured_ = keyStatus == kRegSuccess;

  // The action is read whether or not caps exist, so that a wrong one is reported at once.
  if (const std::string* text = std::get_if<std::string>(&action)) {
    std::string_view word = TrimBlanks(*text);
    if (EqualsFoldedKey(word, "refuse")) {
      settings.action_ = LimitAction::kRefuse;
    } else if (EqualsFoldedKey(word, "queue")) {
      settings.action_ = LimitAction::kQueue;
    } else if (!word.empty() && !EqualsFoldedKey(word, "warn")) {
      settings.problems_.push_back(
          {std::string(kLimitActionValue),
           "LIMIT_ACTION \"" + *text + "\" is neither warn nor refuse; starts at the cap are warned only",
           true});
    }
  } else if (std::holds_alternative<int32_t>(action)) {
    settings.problems_.push_back({std::string(kLimitActionValue),
                                  "LIMIT_ACTION is a dword, not the text warn or refuse; starts at the "
                                  "cap are warned only",
                                  true});
  }
  // The wait matters only to a line; a wrong one is said only where a line exists.
  if (settings.action_ == LimitAction::kQueue && !std::holds_alternative<std::monostate>(wait)) {
    const int32_t* seconds = std::get_if<int32_t>(&wait);
    // A negative value is a dword above INT32_MAX, reported as too long, and the wait stays at
    // kDefaultLimitWaitSeconds.
    if (seconds != nullptr && *seconds >= 0) {
      settings.waitSeconds_ = *seconds;
    } else {
      settings.problems_.push_back({std::string(kLimitWaitValue),
                                    seconds != nullptr
                                        ? "LIMIT_WAIT_SECONDS is dword:" + HexNumber(*seconds) +
                                              ", above the longest wait " + std::to_string(INT32_MAX) +
                                              "; waits " + std::to_string(kDefaultLimitWaitSeconds) + " s"
                                        : "LIMIT_WAIT_SECONDS is not a dword; waits " +
                                              std::to_string(kDefaultLimitWaitSeconds) + " s",
                                    true});
    }
  }
  if (!settings.configured_) return settings;

  // Values come sorted by folded name, so caps_ keeps that order.
  for (const RegNamedValue& value : values) {
    std::string problem = CapValueProblem(value);
    if (problem.empty()) {
      // When two value names fold alike, the later one's entry in byName_ wins, while both stay in
      // their lists.
      settings.byName_[FoldKey(value.name)] = static_cast<int>(settings.caps_.size());
      // std::get cannot throw here: CapValueProblem returns empty only after get_if found an
      // int32_t.
      settings.caps_.push_back({value.name, std::get<int32_t>(value.value)});
    } else {
      // The unnamed value gets no byName_ entry because no application can be named "", yet its
      // problem is still listed.
      if (!value.name.empty())
        settings.byName_[FoldKey(value.name)] = -1 - static_cast<int>(settings.problems_.size());
      // A problem is general when no application can have the value's name, since then no start
      // would ever look it up.
      bool general = !IsCappableName(value.name) || !IsWireSafeAppName(value.name);
      settings.problems_.push_back({value.name, std::move(problem), general});
    }
  }
  return settings;
}

LimitSettings ReadLimitSettings() {
  std::vector<RegNamedValue> values;
  int32_t status = EnumValues(HKEY_LOCAL_MACHINE, kLimitsKey, values);
  // A value that is missing comes back as the empty RegVariant passed as the default, which
  // FromValues treats as "not set".
  RegVariant action = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kLimitActionValue, RegVariant());
  RegVariant wait = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kLimitWaitValue, RegVariant());
  return LimitSettings::FromValues(status, values, action, wait);
}

}  // namespace vendrake
