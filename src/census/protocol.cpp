#include "census/protocol.h"

#include <array>
#include <charconv>
#include <cstring>
#include <system_error>

#include "support/config.h"

namespace vendrake {
namespace {

VbError RuntimeError(int32_t number) {
  return VbError(number, std::string(kAppTitle), RuntimeErrorText(number));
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
  return parsed;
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

void ApplyRecords(RunningApps& census, std::string_view ipAddress, std::string_view body) {
  size_t pos = 0;
  for (;;) {
    size_t hash = body.find('#', pos);
    std::string_view record =
        body.substr(pos, hash == std::string_view::npos ? std::string_view::npos : hash - pos);
    std::string_view fields[3];
    // A short record ends the message: the records before it stay, those after it are not read.
    if (SplitFields(record, fields) < 3) return;

    census.Add(fields[0]);
    // Both numbers must read, though only the count is used: an unreadable one ends the datagram
    // and leaves the record just added as it is.
    ReadField(fields[1]);
    int32_t count = ReadField(fields[2]);
    RunningApps::Ptr app = census.Item(fields[0]);
    app->SetValue(ipAddress, count);
    if (app->NetCount() == 0) census.Remove(fields[0]);

    if (hash == std::string_view::npos) return;
    pos = hash + 1;
  }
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

// A machine that runs many applications, or ones with long names, needs more than one datagram for
// its answer. Every receiver applies records datagram by datagram, so several answers of the same
// kind, each with whole records in enumeration order, tell every peer the same as one long one
// would, and the machine keeps its place in every census.
AnswerTexts BuildAnswers(const RunningApps& census, std::string_view localIp, AnswerKind kind) {
  const std::string_view prefix = kind == AnswerKind::kAppResSummary ? tag::kAppResSummary : tag::kAppRes;
  AnswerTexts answers;
  std::string text;
  for (const RunningApp& app : census) {
    Machines::Ptr local = app.Machines().Item(localIp);
    if (!local) continue;

    if (text.empty()) {
      text.reserve(kMaxMessageLength + 1);
      text.append(prefix);
    }
    // The record goes onto the text at once and moves to a text of its own only when it overflows.
    const size_t start = text.size();
    text += '#';
    text += app.Name;
    text += '|';
    AppendDecimal(text, kAnswerFigure);
    text += '|';
    switch (kind) {
      case AnswerKind::kAppRes:
        AppendDecimal(text, local->AppCount);
        break;
      case AnswerKind::kAppResSummary:
        AppendDecimal(text, app.NetCount());
        break;
      case AnswerKind::kMachineDown:
        text += '0';
        break;
    }
    if (text.size() <= kMaxMessageLength) continue;

    std::string record = text.substr(start);
    text.resize(start);
    // A record that fits no datagram at all is left out and reported; the rest still go out.
    if (prefix.size() + record.size() > kMaxMessageLength) {
      if (!answers.error) answers.error = RuntimeError(err::kInvalidProcedureCall);
    } else {
      // The text holds records before this one, or this one alone would have fitted.
      answers.texts.push_back(std::move(text));
      text.clear();
      text.reserve(kMaxMessageLength + 1);
      text.append(prefix);
      text += record;
    }
  }
  if (text.size() > prefix.size()) answers.texts.push_back(std::move(text));
  return answers;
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
