// What one machine tells the other sites: its own local counts, as one retained MQTT message on
// "vendrake/<site>/<address>" with a JSON body
//   {"site":"B","address":"10.1.0.5","time":1765590000,"counts":{"Calc":2,"Edit":1}}
// ("time" in seconds since 1970, UTC, when the counts were published). An empty body on the topic
// means the machine is gone: its last will, or its clean stop. The codec knows nothing of sockets
// or brokers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrake::sites {

inline constexpr std::string_view kTopicRoot = "vendrake";
// What a daemon subscribes to: every machine of every site.
inline constexpr std::string_view kSubscription = "vendrake/+/+";

// Bounds of what one message may carry. A body is at most 64 KiB by default (MQTT_MAX_MESSAGE): the
// 1,024 applications a machine may list with names of about 50 bytes, or 270 of the longest names
// the census carries (a machine with more leaves out its last ones, see FitMachineCounts). A count
// above the plausible bound (MQTT_MAX_COUNT, 1,000 instances of one application on one machine by
// default) is taken for a forgery or garbage; the bound never goes above 100,000, which keeps every
// remote total (4,096 machines at most, see RemoteLimits) far inside the 32-bit range.
inline constexpr size_t kMaxBodyBytes = 64 * 1024;
inline constexpr size_t kMinBodyBytes = 1024;
inline constexpr size_t kLargestBodyBytes = 1024 * 1024;
inline constexpr int32_t kMaxCount = 100'000;
inline constexpr int32_t kDefaultPlausibleCount = 1'000;
inline constexpr size_t kMaxApplicationsPerMachine = 1024;
// The longest application name the LAN wire carries (an APP_INF record must fit 255 bytes).
inline constexpr size_t kMaxApplicationName = 223;

// What a reader takes: a body of at most maxBodyBytes, counts of at most maxCount.
struct MessageBounds {
  size_t maxBodyBytes = kMaxBodyBytes;
  int32_t maxCount = kMaxCount;
};

struct AppCount {
  std::string application;
  int32_t count = 0;
  bool operator==(const AppCount&) const = default;
};

struct MachineTopic {
  std::string site;
  std::string address;
};

// "vendrake/<site>/<address>". The address is an IPv4 address in dotted decimal, as the census
// keys machines.
std::string TopicFor(std::string_view site, std::string_view address);
// Nullopt unless the topic is exactly three levels: "vendrake", a valid site name and an IPv4
// address in its canonical dotted form.
std::optional<MachineTopic> ParseTopic(std::string_view topic);

bool IsCanonicalIPv4(std::string_view address);
// An application name another site may bring in: at most 223 bytes, no "#", "|" or control byte
// (the LAN's census could not show or carry it otherwise).
bool IsAcceptableApplicationName(std::string_view name);

struct MachineCounts {
  std::string site;
  std::string address;
  int64_t time = 0;
  // In the order of the body; only counts above 0 are kept.
  std::vector<AppCount> counts;
};

// The body of a machine's message; counts of 0 are left out.
std::string EncodeMachineCounts(const MachineCounts& machine);

// What a machine can publish of its counts so that every receiver takes the message: names the
// receivers refuse are left out (and counts above bounds.maxCount), and so are the last applications
// beyond 1,024 or beyond what fits bounds.maxBodyBytes. Returns the body; left gets the names that
// were left out.
std::string FitMachineCounts(MachineCounts machine, std::vector<std::string>& left,
                             const MessageBounds& bounds = {});

// Reads a body. Nullopt, with reason set, for anything that is not exactly the shape above: not
// JSON, other or nested members, a missing site, address or counts, a count that is not an integer
// from 0 to bounds.maxCount, more than kMaxApplicationsPerMachine applications, one application
// twice (letter case ignored), a name the census cannot carry, or a body over bounds.maxBodyBytes
// (refused before a byte of it is read). Members other than the four are allowed when their values
// are plain (text, number, true, false, null), so that a later publisher may add one.
std::optional<MachineCounts> DecodeMachineCounts(std::string_view body, std::string& reason,
                                                 const MessageBounds& bounds = {});
// Why a body of this many bytes is refused unread.
std::string OversizedReason(size_t bytes, size_t maxBodyBytes);

}  // namespace vendrake::sites
