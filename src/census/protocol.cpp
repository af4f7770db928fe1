#include "census/protocol.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstring>
#include <system_error>

#include "support/config.h"

namespace vendrake {
namespace {

ServiceError RuntimeError(int32_t number) {
  return ServiceError(number, std::string(kAppTitle), RuntimeErrorText(number));
}

void AppendDecimal(std::string& out, int32_t value) {
  char digits[12];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

// The longest decimal text of a 32-bit signed integer: "-2147483648".
constexpr size_t kMaxDecimalLength = 11;

// Splits a record at "|" into its first three fields; returns how many fields there are, counting
// no further than three (fields after the third are not read).
int SplitFields(std::string_view record, std::string_view (&fields)[3]) {
  size_t pos = 0;
  for (int n = 0; n < 3; ++n) {
    size_t bar = record.find('|', pos);
    if (bar == std::string_view::npos) {
      fields[n] = record.substr(pos);
      return n + 1;
    }
    fields[n] = record.substr(pos, bar - pos);
    pos = bar + 1;
  }
  return 3;
}

}  // namespace

std::string Crypt(std::string_view s) {
  if (s.size() > kMaxMessageLength) RaiseRuntimeError(err::kInvalidProcedureCall);
  // The byte at position i (from 1) is exclusive-or'ed with i; the positions are laid out once so
  // that every text, received or sent, is scrambled eight bytes at a time.
  static const std::array<unsigned char, kMaxMessageLength> kPositions = [] {
    std::array<unsigned char, kMaxMessageLength> positions{};
    for (size_t i = 0; i < kMaxMessageLength; ++i) positions[i] = static_cast<unsigned char>(i + 1);
    return positions;
  }();
  std::string out(s.size(), '\0');
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t bytes, positions;
    std::memcpy(&bytes, s.data() + i, 8);
    std::memcpy(&positions, kPositions.data() + i, 8);
    bytes ^= positions;
    std::memcpy(out.data() + i, &bytes, 8);
  }
  for (; i < s.size(); ++i) out[i] = static_cast<char>(static_cast<unsigned char>(s[i]) ^ kPositions[i]);
  return out;
}

std::optional<ParsedDatagram> ParseDatagram(std::string_view datagram) {
  // Nothing longer than 255 bytes was ever scrambled by a peer, so it cannot be descrambled.
  if (datagram.size() > kMaxMessageLength) return std::nullopt;
  ParsedDatagram parsed;
  parsed.text = Crypt(datagram);
  size_t hash = parsed.text.find('#');
  if (hash == std::string::npos) return std::nullopt;
  parsed.tag = parsed.text.substr(0, hash);
  for (char& c : parsed.tag)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  parsed.body = parsed.text.substr(hash + 1);
  parsed.kind = KindOfTag(parsed.tag);
  return parsed;
}

MessageKind KindOfTag(std::string_view tag) {
  if (tag == tag::kAppInf) return MessageKind::kCountChange;
  if (tag == tag::kAppRes) return MessageKind::kAnswer;
  if (tag == tag::kAppReq) return MessageKind::kRequest;
  if (tag == tag::kAppReqSummary) return MessageKind::kSummaryRequest;
  if (tag == tag::kAppResSummary) return MessageKind::kSummaryAnswer;
  return MessageKind::kUnknown;
}

std::string_view TagOf(MessageKind kind) {
  switch (kind) {
    case MessageKind::kRequest:
      return tag::kAppReq;
    case MessageKind::kSummaryRequest:
      return tag::kAppReqSummary;
    case MessageKind::kAnswer:
      return tag::kAppRes;
    case MessageKind::kSummaryAnswer:
      return tag::kAppResSummary;
    case MessageKind::kCountChange:
      return tag::kAppInf;
    case MessageKind::kUnknown:
      break;
  }
  return {};
}

// Peers write plain decimal ("-" and digits, nothing else), so that is all that reads: a blank,
// a "+", a decimal point or an empty field is unreadable. Leading zeros read as the number.
int32_t ReadField(std::string_view field) {
  int32_t value = 0;
  const char* first = field.data();
  const char* last = field.data() + field.size();
  auto [end, ec] = std::from_chars(first, last, value, 10);
  if (ec == std::errc::invalid_argument || end != last) RaiseRuntimeError(err::kTypeMismatch);
  if (ec == std::errc::result_out_of_range) RaiseRuntimeError(err::kOverflow);
  return value;
}

namespace {

ServiceError NegativeCountError() {
  return ServiceError(err::kInvalidProcedureCall, std::string(kAppTitle),
                      RuntimeErrorText(err::kInvalidProcedureCall) + " (a negative count)");
}

// The highest count a record of another machine may carry; none: any.
std::optional<int64_t> HighestCount(const ApplyContext& context, const CensusBounds* bounds) {
  if (!bounds) return std::nullopt;
  return context.sender.empty() ? bounds->HighestTotal() : int64_t{bounds->count};
}

// Is there room for one more machine record in this application, from another machine?
bool RoomForMachine(const RunningApps& census, const RunningApp& app, const CensusBounds* bounds) {
  // Other sites' machines have limits of their own and take no room from the LAN's.
  return !bounds || (app.Machines().LanRecords() < bounds->machinesPerApplication &&
                     census.MachineRecordCount() < bounds->machineRecords);
}

// The sum of the application's counts on the LAN's machines, kept within 32 bits.
int32_t LanMachineSum(const RunningApp& app) {
  int64_t sum = 0;
  for (const Machine& machine : app.Machines())
    if (!IsRemoteMachineKey(machine.ipAddress)) sum += machine.appCount;
  return static_cast<int32_t>(std::clamp<int64_t>(sum, 0, INT32_MAX));
}

// Notes a change, built in its place in the vector: it is noted for every record that changes a
// count, on the path of every datagram.
void NoteChange(std::vector<CountChange>& changes, std::string_view application, std::string_view machine,
                int32_t oldCount, int32_t newCount, int32_t netCount) {
  CountChange& change = changes.emplace_back();
  change.application.assign(application);
  change.machine.assign(machine);
  change.oldCount = oldCount;
  change.newCount = newCount;
  change.netCount = netCount;
}

// Applies one record of three fields (see ApplyRecords).
void ApplyRecord(RunningApps& census, const ApplyContext& context, const std::string_view (&fields)[3],
                 ApplyOutcome& outcome) {
  const bool haveOwn = !context.localIp.empty();
  const bool fromSelf = haveOwn && context.sender == context.localIp;
  // This machine's own records and messages grow the census whatever its bounds.
  const CensusBounds* bounds = fromSelf ? nullptr : context.bounds;
  const std::string_view name = fields[0];
  RunningApps::Ptr app = census.Item(name);
  const bool roomForApp = !bounds || census.Count() < bounds->applications;

  // Both numbers must read, though only the count is used: an unreadable one ends the datagram
  // and leaves the application it named as an empty record (when the census has room for it).
  int32_t count;
  try {
    ReadField(fields[1]);
    count = ReadField(fields[2]);
  } catch (const ServiceError&) {
    if (!app && roomForApp) census.Add(name);
    throw;
  }
  // No number of instances is below 0: such a record is dropped whole, like an unreadable one.
  if (count < 0) throw NegativeCountError();
  // Nor does any machine run more than the plausible count: such a record is dropped before it
  // reaches a total, and with it whatever a cap would decide by it.
  if (std::optional<int64_t> highest = HighestCount(context, bounds); highest && count > *highest)
    throw ImplausibleCountError(*highest);
  // What this machine sent about itself is filed as the local counts have it now.
  if (fromSelf && context.local) count = context.local->LocalCount(name);

  // What the record finds, for the change it makes.
  const int32_t netBefore = app ? app->NetCount() : 0;
  int32_t machineBefore = 0;

  if (!app) {
    // An application the census lacks, with a count of 0, has nothing to file.
    if (count == 0) return;
    const bool needsMachine = !context.sender.empty();
    if (!roomForApp || (needsMachine && bounds && census.MachineRecordCount() >= bounds->machineRecords)) {
      ++outcome.overBound;
      return;
    }
    census.Add(name);
    app = census.Item(name);
  }

  const bool filed =
      app->SetValue(context.sender, count, RoomForMachine(census, *app, bounds), &machineBefore);
  if (!filed) {
    ++outcome.overBound;
  } else if (haveOwn && !fromSelf && (context.sender.empty() || app->LanCount() == 0)) {
    // An application that runs here keeps its record of this machine, and a total of at least
    // what runs here, whatever another machine's record or a summary said. (The total of the LAN:
    // other sites' machines count beside it.)
    if (Machines::Ptr own = app->Machines().Item(context.localIp)) {
      const int32_t floor = context.sender.empty() ? own->appCount : LanMachineSum(*app);
      if (app->LanCount() < floor) app->SetValue("", floor);
    }
  }
  const int32_t netAfter = app->NetCount();
  if (netAfter == 0) census.Remove(name);
  if (filed && context.changes) {
    // A summary names no machine: its change is the total's.
    const bool summary = context.sender.empty();
    const int32_t oldCount = summary ? netBefore : machineBefore;
    const int32_t newCount = summary ? netAfter : count;
    if (oldCount != newCount || netBefore != netAfter)
      NoteChange(*context.changes, app->name, context.sender, oldCount, newCount, netAfter);
  }
}

}  // namespace

ImplausibleCountError::ImplausibleCountError(int64_t highest)
    : ServiceError(
          err::kInvalidProcedureCall, std::string(kAppTitle),
          RuntimeErrorText(err::kInvalidProcedureCall) + " (a count over " + std::to_string(highest) + ")") {}

void ApplyRecords(RunningApps& census, const ApplyContext& context, std::string_view body,
                  ApplyOutcome& outcome) {
  for (size_t pos = 0;;) {
    const size_t hash = body.find('#', pos);
    std::string_view record =
        body.substr(pos, hash == std::string_view::npos ? std::string_view::npos : hash - pos);
    std::string_view fields[3];
    // A short record ends the message: the records before it stay, those after it are not read.
    if (SplitFields(record, fields) < 3) return;
    ApplyRecord(census, context, fields, outcome);
    if (hash == std::string_view::npos) return;
    pos = hash + 1;
  }
}

void ApplyRecords(RunningApps& census, std::string_view ipAddress, std::string_view body) {
  ApplyContext context;
  context.sender = ipAddress;
  ApplyOutcome outcome;
  ApplyRecords(census, context, body, outcome);
}

void FileOwnCount(RunningApps& census, std::string_view localIp, std::string_view appName, int32_t appCount,
                  std::vector<CountChange>* changes) {
  if (appCount < 0) throw NegativeCountError();
  census.Add(appName);
  RunningApps::Ptr app = census.Item(appName);
  const int32_t netBefore = app->NetCount();
  int32_t before = 0;
  app->SetValue(localIp, appCount, true, &before);
  if (app->NetCount() == 0) census.Remove(appName);
  if (changes && (before != appCount || netBefore != app->NetCount()))
    NoteChange(*changes, app->name, localIp, before, appCount, app->NetCount());
}

void RefileOwnRecords(RunningApps& census, std::string_view localIp, const LocalCounts* local) {
  RunningApps fresh;
  const bool own = local && !localIp.empty();
  // The LAN part is cleared down to this machine; what other sites run is not the LAN's to clear,
  // and keeps its place in the order.
  for (const RunningApp& app : census) {
    const int32_t count = own ? local->LocalCount(app.name) : 0;
    if (count <= 0 && app.Machines().RemoteRecords() == 0) continue;
    fresh.Add(app.name);
    RunningApps::Ptr record = fresh.Item(app.name);
    if (count > 0) record->SetValue(localIp, count);
    for (const Machine& machine : app.Machines())
      if (IsRemoteMachineKey(machine.ipAddress)) record->SetRemoteValue(machine.ipAddress, machine.appCount);
  }
  if (own) {
    local->ForEachLocalCount([&](std::string_view name, int32_t count) {
      if (fresh.Item(name)) return;
      fresh.Add(name);
      fresh.Item(name)->SetValue(localIp, count);
    });
  }
  census = std::move(fresh);
}

std::string BuildRecord(std::string_view appName, int32_t appFigure, int32_t appCount) {
  std::string record;
  record.reserve(appName.size() + 2 + 2 * kMaxDecimalLength);
  record.append(appName);
  record += '|';
  AppendDecimal(record, appFigure);
  record += '|';
  AppendDecimal(record, appCount);
  return record;
}

std::string BuildAppReq() { return std::string(tag::kAppReq) + '#'; }

std::string BuildAppReqSummary() { return std::string(tag::kAppReqSummary) + '#'; }

std::string BuildAppInf(std::string_view record) {
  std::string text(tag::kAppInf);
  text += '#';
  text.append(record);
  return text;
}

namespace {

// Gathers the records of one answer into texts of at most 255 characters.
class AnswerWriter {
 public:
  explicit AnswerWriter(std::string_view prefix) : prefix_(prefix) {}

  void Append(std::string_view name, int32_t count) {
    if (text_.empty()) {
      text_.reserve(kMaxMessageLength + 1);
      text_.append(prefix_);
    }
    // The record goes onto the text at once and moves to a text of its own only when it overflows.
    const size_t start = text_.size();
    text_ += '#';
    text_ += name;
    text_ += '|';
    AppendDecimal(text_, kAnswerFigure);
    text_ += '|';
    AppendDecimal(text_, count);
    if (text_.size() <= kMaxMessageLength) return;

    std::string record = text_.substr(start);
    text_.resize(start);
    // A record that fits no datagram at all is left out and reported; the rest still go out.
    if (prefix_.size() + record.size() > kMaxMessageLength) {
      if (!answers_.error) answers_.error = RuntimeError(err::kInvalidProcedureCall);
    } else {
      // The text holds records before this one, or this one alone would have fitted.
      answers_.texts.push_back(std::move(text_));
      text_.clear();
      text_.reserve(kMaxMessageLength + 1);
      text_.append(prefix_);
      text_ += record;
    }
  }

  AnswerTexts Finish() {
    if (text_.size() > prefix_.size()) answers_.texts.push_back(std::move(text_));
    return std::move(answers_);
  }

 private:
  std::string_view prefix_;
  std::string text_;
  AnswerTexts answers_;
};

}  // namespace

// A machine that runs many applications, or ones with long names, needs more than one datagram for
// its answer. Every receiver applies records datagram by datagram, so several answers of the same
// kind, each with whole records in enumeration order, tell every peer the same as one long one
// would, and the machine keeps its place in every census.
//
// The local counts say what runs here. The census is walked for the order: the census refiles this
// machine's records from the local counts after every reset, so in the ordinary course every
// application of the local counts is met there, in the order the answers have always had; one the
// census lacks (a record lost on the way) follows at the end.
AnswerTexts BuildAnswers(const RunningApps& census, std::string_view localIp, const LocalCounts* local,
                         AnswerKind kind) {
  const std::string_view prefix = kind == AnswerKind::kAppResSummary ? tag::kAppResSummary : tag::kAppRes;
  AnswerWriter writer(prefix);
  int32_t listed = 0;
  for (auto it = census.begin(); it != census.end(); ++it) {
    const RunningApp& app = *it;
    const int32_t count = local ? local->LocalCount(app.name, it.hash()) : 0;
    if (count > 0) {
      ++listed;
      switch (kind) {
        case AnswerKind::kAppRes:
          writer.Append(app.name, count);
          break;
        case AnswerKind::kAppResSummary:
          // The LAN's total: a peer that asks has the other sites from the broker, if at all.
          writer.Append(app.name, std::max(app.LanCount(), count));
          break;
        case AnswerKind::kMachineDown:
          writer.Append(app.name, 0);
          break;
      }
    } else if (kind == AnswerKind::kMachineDown && !localIp.empty() && app.Machines().Item(localIp)) {
      // Peers may still count a record of this machine that the local counts no longer have.
      writer.Append(app.name, 0);
    }
  }
  if (local && listed < local->LocalApplications()) {
    local->ForEachLocalCount([&](std::string_view name, int32_t count) {
      if (census.Item(name)) return;
      writer.Append(name, kind == AnswerKind::kMachineDown ? 0 : count);
    });
  }
  return writer.Finish();
}

bool IsWireSafeAppName(std::string_view appName) {
  if (appName.find_first_of("#|") != std::string_view::npos) return false;
  // The longest message that carries the name: an APP_INF with the widest figure and count. Every
  // answer record of such a name fits too: "APP_RES_SUMMARY#" is 8 characters longer than
  // "APP_INF#", and the figure 0 of the answers 10 shorter than the widest one.
  size_t worst = tag::kAppInf.size() + 1 + appName.size() + 1 + kMaxDecimalLength + 1 + kMaxDecimalLength;
  return worst <= kMaxMessageLength;
}

}  // namespace vendrake
