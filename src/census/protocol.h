// The census wire protocol as plain text work: scrambling, building the five messages, parsing a
// received datagram and applying its records to a census. No sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "census/census_bounds.h"
#include "census/census_events.h"
#include "census/local_counts.h"
#include "census/running_apps.h"
#include "support/service_error.h"

namespace vendrake {

inline constexpr uint16_t kCensusPort = 1500;
inline constexpr std::string_view kBroadcastAddress = "255.255.255.255";
// The longest text that Crypt scrambles.
inline constexpr size_t kMaxMessageLength = 255;
// Sent once, unscrambled, by a starting peer; every receiver drops it.
inline constexpr std::string_view kDummyDatagram = "DUMMY";

namespace tag {
inline constexpr std::string_view kAppReq = "APP_REQ";
inline constexpr std::string_view kAppRes = "APP_RES";
inline constexpr std::string_view kAppInf = "APP_INF";
inline constexpr std::string_view kAppReqSummary = "APP_REQ_SUMMARY";
inline constexpr std::string_view kAppResSummary = "APP_RES_SUMMARY";
}  // namespace tag

// Byte i (from 1) exclusive-or i. Its own inverse. A text over 255 bytes fails with error 5.
std::string Crypt(std::string_view s);

// The kinds of census message, by their tags.
enum class MessageKind {
  kUnknown,         // any other tag: dropped
  kRequest,         // APP_REQ
  kSummaryRequest,  // APP_REQ_SUMMARY
  kAnswer,          // APP_RES
  kSummaryAnswer,   // APP_RES_SUMMARY
  kCountChange,     // APP_INF
};
// The kind of an upper-case tag.
MessageKind KindOfTag(std::string_view tag);
// The tag of a kind; empty for kUnknown.
std::string_view TagOf(MessageKind kind);

// A received datagram after descrambling and the split at its first "#".
struct ParsedDatagram {
  MessageKind kind = MessageKind::kUnknown;
  std::string text;  // the whole descrambled text
  std::string tag;   // before the first "#", in upper case
  std::string body;  // after the first "#": the message's records
};
// nullopt when the descrambled text holds no "#" (or is too long to descramble).
std::optional<ParsedDatagram> ParseDatagram(std::string_view datagram);

// A field read as a 32-bit signed decimal integer, as peers write it: an optional "-" and decimal
// digits, nothing else (no blanks, no "+"; leading zeros read as the number). Anything else fails
// with error 13, a value outside the 32-bit range with error 6.
int32_t ReadField(std::string_view field);

// Where the records of a received message body come from, and what the census may take from them.
struct ApplyContext {
  // The machine the records are filed under: the sender, or empty for a summary (totals only).
  std::string_view sender;
  // This machine's address and counts. Its own records are copies of the local counts: a record
  // from another machine never changes or removes them, and a record that this machine sent
  // itself is filed with the count the local counts give now. Empty or none: no record is this
  // machine's own.
  std::string_view localIp;
  const LocalCounts* local = nullptr;
  // How far the records of other machines may grow the census; none: without bound.
  const CensusBounds* bounds = nullptr;
  // Where every count the records change is noted, in the order of the changes; none: not noted.
  std::vector<CountChange>* changes = nullptr;
};

// What applying a body left out without ending it.
struct ApplyOutcome {
  int32_t overBound = 0;  // records dropped because the census stood at one of its bounds
};

// A record of another machine whose count is above what one machine can run (CensusBounds::count;
// for a summary's total, that many on every machine the census holds for one application): error
// 5, which ends the body as a negative count does. Its own type, so that it is counted apart.
class ImplausibleCountError : public ServiceError {
 public:
  explicit ImplausibleCountError(int64_t highest);
};

// Applies the records of a message body to the census: Add, read fields 2 and 3, SetValue, remove
// the application at NetCount 0. Stops at the first record with fewer than three fields. An
// unreadable field ends the body with error 13 (6 when out of range), a negative count with error
// 5, a count above the bounds' plausible one with ImplausibleCountError; records before stay, and
// an application that only an unreadable field named stays as an empty record. A record over the
// bounds is dropped and counted, and the records after it go on. The records dropped are added to
// outcome, also when an error ends the body.
void ApplyRecords(RunningApps& census, const ApplyContext& context, std::string_view body,
                  ApplyOutcome& outcome);
// The same for a census without an own machine and without bounds, as coming from ipAddress.
void ApplyRecords(RunningApps& census, std::string_view ipAddress, std::string_view body);

// Files a local count of this machine (the network manager's own update, not a received record):
// the count goes in under localIp, and the application leaves the census at NetCount 0. A negative
// count fails with error 5. The change, if any, is noted in changes when given.
void FileOwnCount(RunningApps& census, std::string_view localIp, std::string_view appName, int32_t appCount,
                  std::vector<CountChange>* changes = nullptr);

// Clears the census down to this machine's own records, filed anew from the local counts: the
// applications the census held keep their order and spelling, those it lacked follow in the order
// of the local counts. With an empty localIp or no local counts the census is left with no LAN
// records. The records of other sites' machines stay as they were, in their applications' places.
void RefileOwnRecords(RunningApps& census, std::string_view localIp, const LocalCounts* local);

// name "|" figure "|" count.
std::string BuildRecord(std::string_view appName, int32_t appFigure, int32_t appCount);
std::string BuildAppReq();                         // "APP_REQ#"
std::string BuildAppReqSummary();                  // "APP_REQ_SUMMARY#"
std::string BuildAppInf(std::string_view record);  // "APP_INF#" + record

// The three answer lists a peer builds. Which applications run on this machine, and how many
// instances of each, the local counts say; the census gives the order and the spelling.
enum class AnswerKind {
  kAppRes,         // APP_RES, the local count of each application
  kAppResSummary,  // APP_RES_SUMMARY, the LAN's total of each application (at least the local
                   // count): other sites' machines are not the LAN's to announce
  kMachineDown,    // APP_RES, count 0 for each application, and for every one that still has a
                   // record of this machine in the census
};

// The figure written in the second field of answer records.
inline constexpr int32_t kAnswerFigure = 0;

// The answer of one kind, split into as many message texts (unscrambled) as needed so that each
// fits 255 characters, records whole: the applications in the census's enumeration order, then
// those the census lacks in the order of the local counts. An empty list gives no text. A record
// too long for any message is left out and reported in error (error 5); the others still go out.
struct AnswerTexts {
  std::vector<std::string> texts;
  std::optional<ServiceError> error;
};
AnswerTexts BuildAnswers(const RunningApps& census, std::string_view localIp, const LocalCounts* local,
                         AnswerKind kind);

// Can this application name travel in a record? No "#" or "|", and an APP_INF of it fits.
bool IsWireSafeAppName(std::string_view appName);

}  // namespace vendrake
