// The census wire protocol as plain text work: scrambling, building the five messages, parsing a
// received datagram and applying its records to a census. No sockets here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "census/running_apps.h"
#include "support/vb_error.h"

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

// A received datagram after descrambling and the split at its first "#".
struct ParsedDatagram {
  std::string text;  // the whole descrambled text
  std::string tag;   // before the first "#", in upper case
  std::string body;  // after the first "#"
};
// nullopt when the descrambled text holds no "#" (or is too long to descramble).
std::optional<ParsedDatagram> ParseDatagram(std::string_view datagram);

// A field read as a 32-bit signed decimal integer, as peers write it: an optional "-" and decimal
// digits, nothing else (no blanks, no "+"; leading zeros read as the number). Anything else fails
// with error 13, a value outside the 32-bit range with error 6.
int32_t ReadField(std::string_view field);

// Applies the records of a message body to the census as coming from machine ipAddress (empty for
// a summary): Add, read fields 2 and 3, SetValue, remove the application at NetCount 0. Stops at
// the first record with fewer than three fields. Errors go to the caller; records before stay.
void ApplyRecords(RunningApps& census, std::string_view ipAddress, std::string_view body);

// name "|" figure "|" count.
std::string BuildRecord(std::string_view appName, int32_t appFigure, int32_t appCount);
std::string BuildAppReq();                          // "APP_REQ#"
std::string BuildAppReqSummary();                   // "APP_REQ_SUMMARY#"
std::string BuildAppInf(std::string_view record);   // "APP_INF#" + record

// The three answer lists a peer builds from its census.
enum class AnswerKind {
  kAppRes,         // APP_RES, the local AppCount of each application
  kAppResSummary,  // APP_RES_SUMMARY, the NetCount of each application
  kMachineDown,    // APP_RES, count 0 for each application
};

// The figure written in the second field of answer records.
inline constexpr int32_t kAnswerFigure = 0;

// The answer of one kind, split into as many message texts (unscrambled) as needed so that each
// fits 255 characters, records whole and in enumeration order. Applications without a record under
// localIp are skipped; an empty list gives no text. A record too long for any message is left out
// and reported in error (error 5); the others still go out.
struct AnswerTexts {
  std::vector<std::string> texts;
  std::optional<VbError> error;
};
AnswerTexts BuildAnswers(const RunningApps& census, std::string_view localIp, AnswerKind kind);

// Can this application name travel in a record? No "#" or "|", and an APP_INF of it fits.
bool IsWireSafeAppName(std::string_view appName);

}  // namespace vendrake
