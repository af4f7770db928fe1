// The settings of the census across sites: which site this machine belongs to and which MQTT broker
// carries the sites' counts. Read from the registry when the network manager starts; without
// MQTT_BROKER the census stays on the LAN and nothing here runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sites/site_message.h"

namespace vendrake::sites {

// Registry values under HKEY_LOCAL_MACHINE "Software\Orvane\Licenses".
inline constexpr std::string_view kSiteNameValue = "SITE_NAME";
inline constexpr std::string_view kBrokerValue = "MQTT_BROKER";
inline constexpr std::string_view kUsernameValue = "MQTT_USERNAME";
inline constexpr std::string_view kPasswordFileValue = "MQTT_PASSWORD_FILE";
inline constexpr std::string_view kCaFileValue = "MQTT_CA_FILE";
inline constexpr std::string_view kKeepaliveValue = "MQTT_KEEPALIVE";
inline constexpr std::string_view kMaxMessageValue = "MQTT_MAX_MESSAGE";
inline constexpr std::string_view kMaxCountValue = "MQTT_MAX_COUNT";
inline constexpr std::string_view kRepublishValue = "MQTT_REPUBLISH";

// MQTT's own ports: plain and over TLS.
inline constexpr uint16_t kMqttPort = 1883;
inline constexpr uint16_t kMqttTlsPort = 8883;
// Seconds between the client's signs of life when nothing else goes out; the broker gives up on a
// silent client after 1.5 times this, and then publishes its last will.
inline constexpr int kDefaultKeepaliveSeconds = 10;
// libmosquitto refuses a keepalive below 5 s; a day is far beyond any useful one.
inline constexpr int kMinKeepaliveSeconds = 5;
inline constexpr int kMaxKeepaliveSeconds = 86400;
// Every machine publishes its counts again this often, so that a retained message that someone
// else overwrote or removed at the broker is right again within this time; a reader drops a remote
// machine that it has not heard from for kAgeOutPeriods of them.
inline constexpr int kDefaultRepublishSeconds = 60;
inline constexpr int kMinRepublishSeconds = 5;
inline constexpr int kMaxRepublishSeconds = 3600;
inline constexpr int kAgeOutPeriods = 3;

// Where the broker is: "host:port", "host" (port 1883), "mqtt://host[:port]" or
// "mqtts://host[:port]" (TLS, port 8883). An IPv6 address stands in brackets: "[::1]:1883".
struct BrokerAddress {
  std::string host;
  uint16_t port = kMqttPort;
  bool tls = false;

  // "host:port", as the trace log and the status show it.
  std::string Text() const;
};

// Nullopt when the text names no broker (empty, a scheme other than mqtt/mqtts, a bad port).
std::optional<BrokerAddress> ParseBrokerAddress(std::string_view text);

struct SiteSettings {
  std::string site;
  BrokerAddress broker;
  std::string username;      // empty: no user name is sent
  std::string passwordFile;  // empty: no password
  std::string caFile;        // empty with mqtts://: the system's trusted certificates
  int keepaliveSeconds = kDefaultKeepaliveSeconds;
  // Bytes of a machine's message at most; larger ones are refused unread (and never sent to this
  // machine by a broker that honours the limit it is told at connect).
  size_t maxMessageBytes = kMaxBodyBytes;
  // The most instances of one application on one machine that a message may claim.
  int32_t maxCount = kDefaultPlausibleCount;
  int republishSeconds = kDefaultRepublishSeconds;
};

// What the registry says. enabled is false when MQTT_BROKER is absent or empty: then nothing of
// the sites runs and error is empty. A broker set with settings that cannot work (no or a bad
// SITE_NAME, a broker text that cannot be read) gives enabled = true and an error that says what to
// fix; the census then stays on the LAN.
struct SettingsRead {
  bool enabled = false;
  SiteSettings settings;
  std::string error;
};
SettingsRead ReadSiteSettings();

// A site name travels as one level of an MQTT topic and keys the remote machines: 1 to 64 of
// letters, digits, "-", "_" and ".".
bool IsValidSiteName(std::string_view site);

// The password: the first line of the file, without its line end. The file must belong to the
// user the service runs as and be readable by nobody else (mode 0600 or 0400): a file that group or
// others may read is refused, so that the password is never left open to other users. On failure
// error says why (never the password) and the result is nullopt.
std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error);

}  // namespace vendrake::sites
