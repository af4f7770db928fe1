#include "sites/site_settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <variant>

#include "sites/site_message.h"
#include "support/config.h"
#include "support/registry.h"

namespace vendrake::sites {
namespace {

std::string ReadText(std::string_view valueName) {
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, valueName, std::string());
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<int32_t>(&value)) return std::to_string(*number);
  return {};
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A number as a dword or as text holding a decimal number; fallback when absent or empty, nullopt
// when it is neither.
std::optional<int> ReadNumber(std::string_view valueName, int fallback) {
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, valueName, RegVariant());
  if (std::holds_alternative<std::monostate>(value)) return fallback;
  if (const auto* number = std::get_if<int32_t>(&value)) return *number;
  std::string_view text = Trim(std::get<std::string>(value));
  if (text.empty()) return fallback;
  int seconds = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

// A broker text as the trace log and the status show it when it cannot be read: a user name and
// password written into it ("mqtt://user:secret@host") are left out, since they go in
// MQTT_USERNAME and MQTT_PASSWORD_FILE and must never be shown.
std::string WithoutUserInfo(std::string_view text) {
  size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  size_t scheme = text.find("://");
  size_t start = scheme == std::string_view::npos || scheme > at ? 0 : scheme + 3;
  return std::string(text.substr(0, start)) + "..." + std::string(text.substr(at));
}

}  // namespace

std::string BrokerAddress::Text() const {
  bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<BrokerAddress> ParseBrokerAddress(std::string_view text) {
  text = Trim(text);
  BrokerAddress broker;
  if (size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    std::string_view name = text.substr(0, scheme);
    if (name == "mqtts") {
      broker.tls = true;
      broker.port = kMqttTlsPort;
    } else if (name != "mqtt") {
      return std::nullopt;
    }
    text.remove_prefix(scheme + 3);
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  }
  std::string_view host = text;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty() || host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (host.empty() || host.find_first_of(" \t/@") != std::string_view::npos) return std::nullopt;
  broker.host = std::string(host);
  if (!port.empty()) {
    auto number = ParsePort(port);
    if (!number) return std::nullopt;
    broker.port = *number;
  }
  return broker;
}

bool IsValidSiteName(std::string_view site) {
  if (site.empty() || site.size() > 64) return false;
  for (char c : site) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

SettingsRead ReadSiteSettings() {
  SettingsRead read;
  std::string brokerText(Trim(ReadText(kBrokerValue)));
  if (brokerText.empty()) return read;
  read.enabled = true;
  SiteSettings& s = read.settings;
  s.site = std::string(Trim(ReadText(kSiteNameValue)));
  s.username = ReadText(kUsernameValue);
  s.passwordFile = std::string(Trim(ReadText(kPasswordFileValue)));
  s.caFile = std::string(Trim(ReadText(kCaFileValue)));
  auto broker = ParseBrokerAddress(brokerText);
  auto keepalive = ReadNumber(kKeepaliveValue, kDefaultKeepaliveSeconds);
  auto maxMessage = ReadNumber(kMaxMessageValue, static_cast<int>(kMaxBodyBytes));
  auto maxCount = ReadNumber(kMaxCountValue, kDefaultPlausibleCount);
  auto republish = ReadNumber(kRepublishValue, kDefaultRepublishSeconds);
  if (!broker) {
    read.error = "MQTT_BROKER \"" + WithoutUserInfo(brokerText) +
                 "\" is not host:port, mqtt://host:port or mqtts://host:port";
  } else if (s.site.empty()) {
    read.error = "SITE_NAME is not set; it is needed with MQTT_BROKER";
  } else if (!IsValidSiteName(s.site)) {
    read.error = "SITE_NAME \"" + s.site + "\" is not 1 to 64 letters, digits, '-', '_' or '.'";
  } else if (!keepalive || *keepalive < kMinKeepaliveSeconds || *keepalive > kMaxKeepaliveSeconds) {
    read.error = "MQTT_KEEPALIVE must be a number of seconds from " + std::to_string(kMinKeepaliveSeconds) +
                 " to " + std::to_string(kMaxKeepaliveSeconds);
  } else if (!maxMessage || *maxMessage < static_cast<int>(kMinBodyBytes) ||
             *maxMessage > static_cast<int>(kLargestBodyBytes)) {
    read.error = "MQTT_MAX_MESSAGE must be a number of bytes from " + std::to_string(kMinBodyBytes) + " to " +
                 std::to_string(kLargestBodyBytes);
  } else if (!maxCount || *maxCount < 1 || *maxCount > kMaxCount) {
    read.error = "MQTT_MAX_COUNT must be a number of instances from 1 to " + std::to_string(kMaxCount);
  } else if (!republish || *republish < kMinRepublishSeconds || *republish > kMaxRepublishSeconds) {
    read.error = "MQTT_REPUBLISH must be a number of seconds from " + std::to_string(kMinRepublishSeconds) +
                 " to " + std::to_string(kMaxRepublishSeconds);
  } else if (!s.passwordFile.empty() && s.username.empty()) {
    read.error = "MQTT_PASSWORD_FILE is set without MQTT_USERNAME";
  }
  if (broker) s.broker = *broker;
  if (keepalive) s.keepaliveSeconds = *keepalive;
  if (maxMessage && *maxMessage > 0) s.maxMessageBytes = static_cast<size_t>(*maxMessage);
  if (maxCount) s.maxCount = *maxCount;
  if (republish) s.republishSeconds = *republish;
  return read;
}

std::optional<std::string> ReadPasswordFile(const std::string& path, std::string& error) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    error = "MQTT_PASSWORD_FILE " + path + " cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    error = "MQTT_PASSWORD_FILE " + path + " is not a regular file";
    return std::nullopt;
  }
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0 || info.st_uid != ::geteuid()) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    error = "MQTT_PASSWORD_FILE " + path + " (mode " + mode + ", owner uid " + std::to_string(info.st_uid) +
            ") must belong to uid " + std::to_string(::geteuid()) +
            " and be readable by no one else: chown it and chmod 600";
    return std::nullopt;
  }
  // A password is one line; a file of more than a few kilobytes is not a password file.
  std::string content(4096, '\0');
  ssize_t got = ::read(fd, content.data(), content.size());
  ::close(fd);
  if (got < 0) {
    error = "MQTT_PASSWORD_FILE " + path + " cannot be read: " + std::strerror(errno);
    return std::nullopt;
  }
  content.resize(static_cast<size_t>(got));
  size_t end = content.find_first_of("\r\n");
  std::string password = content.substr(0, end);
  ::explicit_bzero(content.data(), content.size());
  if (password.empty()) {
    error = "MQTT_PASSWORD_FILE " + path + " holds no password on its first line";
    return std::nullopt;
  }
  return password;
}

}  // namespace vendrake::sites
