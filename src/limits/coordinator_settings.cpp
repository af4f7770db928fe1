/*
 * Turns the registry values for the etcd coordinator into CoordinatorSettings, and writes every
 * value it cannot use into the problems list instead of failing. ReadCoordinatorSettings reads
 * CAP_COORDINATOR first and stops when it is missing; otherwise it reads the other six values and
 * passes them to ParseCoordinatorSettings. That function checks the TLS file paths, splits the
 * member list and parses each item with ParseEndpoint, then reads the lease, the unreachable
 * policy and the prefix. Endpoints are kept only when every item and every file setting is good;
 * each of the other settings falls back to its own default.
 */
#include "limits/coordinator_settings.h"

#include <cctype>

#include "support/config.h"
#include "support/keyed_collection.h"

namespace vendrake {

namespace {

// Only spaces and tabs are stripped, from both ends; the result points into the caller's text, so
// that text must outlive it.
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool StartsWithFolded(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && EqualsFoldedKey(text.substr(0, start.size()), start);
}

// The cast to unsigned char keeps isalnum defined for bytes above 0x7F.
bool IsHostChar(char c) {
  auto byte = static_cast<unsigned char>(c);
  return std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_';
}

// One endpoint, "[http://|https://]host[:port][/]", or the reason it is not one.
std::string ParseEndpoint(std::string_view text, bool tlsByDefault, CoordinatorEndpoint& endpoint) {
  // Built before any prefix is cut, so every message quotes the whole item as it was written.
  const std::string shown = "\"" + std::string(text) + "\"";
  endpoint.tls = tlsByDefault;
  if (StartsWithFolded(text, "https://")) {
    endpoint.tls = true;
    text.remove_prefix(8);
  } else if (StartsWithFolded(text, "http://")) {
    endpoint.tls = false;
    text.remove_prefix(7);
  } else if (text.find("://") != std::string_view::npos) {
    return shown + " is neither http:// nor https://";
  }
  if (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.find('/') != std::string_view::npos)
    return shown + " has a path: give only the member's host and port";
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // close == 1 catches "[]", which has nothing between the brackets.
    if (close == std::string_view::npos || close == 1)
      return shown + " has no closing ] after its IPv6 address";
    endpoint.host = std::string(text.substr(1, close - 1));
    // Only hex digits, ':' and '.' pass, so "[fe80::1%eth0]" is refused.
    for (char c : endpoint.host)
      if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.')
        return shown + " is no IPv6 address between [ and ]";
    text.remove_prefix(close + 1);
    // Nothing after "]" keeps the default port 2379; anything else must be ":port".
    if (!text.empty()) {
      if (text.front() != ':') return shown + " has text after its address";
      port = text.substr(1);
      if (port.empty()) return shown + " has no port after its colon";
    }
  } else {
    // The first colon splits host from port, so an unbracketed "fe80::1" gives host "fe80" and
    // port ":1", which the digit check refuses.
    size_t colon = text.find(':');
    endpoint.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = text.substr(colon + 1);
      if (port.empty()) return shown + " has no port after its colon";
    }
    // Catches items such as ":2379".
    if (endpoint.host.empty()) return shown + " names no host";
    for (char c : endpoint.host)
      if (!IsHostChar(c)) return shown + " is no host name or address (a path or a user is not taken)";
  }
  if (!port.empty()) {
    // At most five characters, so value stays at or below 99999 and cannot overflow int; "02379"
    // gives 2379 and is accepted.
    if (port.size() > 5) return shown + " has no port between 1 and 65535";
    int value = 0;
    for (char c : port) {
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) return shown + " has no port between 1 and 65535";
      value = value * 10 + (c - '0');
    }
    // "0" and anything from 65536 up to 99999 end here.
    if (value < 1 || value > 65535) return shown + " has no port between 1 and 65535";
    endpoint.port = value;
  }
  // An empty string means success; on failure the endpoint may be half filled, and the caller
  // drops it.
  return {};
}

// A missing value gives an empty path with no problem. A dword or a relative path gives a problem
// and an empty path. A value of blanks trims to empty and counts as unset, with no problem.
std::string FileSetting(const RegVariant& value, std::string_view name, std::vector<std::string>& problems) {
  if (std::holds_alternative<std::monostate>(value)) return {};
  const std::string* text = std::get_if<std::string>(&value);
  if (text == nullptr) {
    problems.push_back(std::string(name) + " is a dword, not a file name");
    return {};
  }
  std::string path(TrimBlanks(*text));
  if (!path.empty() && path.front() != '/') {
    problems.push_back(std::string(name) + " \"" + path + "\" is not an absolute path");
    return {};
  }
  return path;
}

}  // namespace

std::string CoordinatorEndpoint::Url() const {
  std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return (tls ? "https://" : "http://") + shownHost + ":" + std::to_string(port);
}

CoordinatorSettings ParseCoordinatorSettings(const CoordinatorValues& values) {
  CoordinatorSettings settings;
  // Without CAP_COORDINATOR the defaults come back unconfigured and with no problems; the other
  // values are not looked at.
  if (std::holds_alternative<std::monostate>(values.coordinator)) return settings;
  settings.configured = true;
  auto& problems = settings.problems;

  settings.caFile = FileSetting(values.ca, kCapCoordinatorCaValue, problems);
  settings.certFile = FileSetting(values.cert, kCapCoordinatorCertValue, problems);
  settings.keyFile = FileSetting(values.key, kCapCoordinatorKeyValue, problems);
  // Taken before the later checks add their own problems, so it reflects only the three file
  // settings.
  bool filesBad = !problems.empty();
  // A file setting that was refused is empty here, so it counts as unset in this pairing.
  if (settings.certFile.empty() != settings.keyFile.empty()) {
    problems.push_back("CAP_COORDINATOR_CERT and CAP_COORDINATOR_KEY go together; only one is set");
    filesBad = true;
  }

  std::vector<CoordinatorEndpoint> endpoints;
  bool endpointsBad = false;
  if (const std::string* text = std::get_if<std::string>(&values.coordinator)) {
    // Only a CA or a client certificate turns on TLS for items without a scheme; a key alone does
    // not.
    const bool tlsByDefault = !settings.caFile.empty() || !settings.certFile.empty();
    std::string_view rest = *text;
    while (!rest.empty()) {
      // Commas, spaces and tabs all separate items: "a:2379, b" gives "a:2379", an empty item
      // (skipped) and "b".
      size_t end = rest.find_first_of(", \t");
      std::string_view item = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (item.empty()) continue;
      CoordinatorEndpoint endpoint;
      std::string problem = ParseEndpoint(item, tlsByDefault, endpoint);
      if (!problem.empty()) {
        problems.push_back("CAP_COORDINATOR: " + problem);
        endpointsBad = true;
      } else {
        endpoints.push_back(std::move(endpoint));
      }
    }
    // A list of separators only, such as " , ", has given no endpoint and no problem up to here.
    if (endpoints.empty() && !endpointsBad) {
      problems.push_back("CAP_COORDINATOR is empty: it names no etcd member");
      endpointsBad = true;
    }
  } else {
    // Any value that is not text lands here.
    problems.push_back("CAP_COORDINATOR is a dword, not a list of etcd members");
    endpointsBad = true;
  }
  // A half-understood list would send seats to part of a cluster, or to a wrong one: none is used.
  if (!endpointsBad && !filesBad) settings.endpoints = std::move(endpoints);

  // A missing lease keeps 10 seconds. Text, or a dword outside 2 to 600 such as 1 or 601, adds a
  // problem and keeps the default.
  if (!std::holds_alternative<std::monostate>(values.lease)) {
    const int32_t* seconds = std::get_if<int32_t>(&values.lease);
    if (seconds == nullptr || *seconds < kSmallestLeaseSeconds || *seconds > kLargestLeaseSeconds) {
      problems.push_back("CAP_COORDINATOR_LEASE_SECONDS must be a dword from " +
                         std::to_string(kSmallestLeaseSeconds) + " to " +
                         std::to_string(kLargestLeaseSeconds) + "; " + std::to_string(kDefaultLeaseSeconds) +
                         " seconds are used");
    } else {
      settings.lease = std::chrono::seconds(*seconds);
    }
  }

  // The word is trimmed and case-folded: "Admit " admits. A blank value or "refuse" keeps the
  // default false without a problem.
  if (const std::string* text = std::get_if<std::string>(&values.unreachable)) {
    std::string_view word = TrimBlanks(*text);
    if (EqualsFoldedKey(word, "admit")) {
      settings.admitWhenUnreachable = true;
    } else if (!word.empty() && !EqualsFoldedKey(word, "refuse")) {
      problems.push_back("CAP_COORDINATOR_UNREACHABLE \"" + *text +
                         "\" is neither refuse nor admit; starts are refused while no member answers");
    }
  } else if (std::holds_alternative<int32_t>(values.unreachable)) {
    problems.push_back(
        "CAP_COORDINATOR_UNREACHABLE is a dword, not the text refuse or admit; starts are refused while no "
        "member answers");
  }

  // Trailing slashes go, but one is always kept: "/a/seats//" becomes "/a/seats", while "/" stays
  // "/" and is refused below. Any blank inside the prefix also makes it unprintable.
  if (const std::string* text = std::get_if<std::string>(&values.prefix)) {
    std::string prefix(TrimBlanks(*text));
    while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
    bool printable = !prefix.empty();
    for (char c : prefix) {
      auto byte = static_cast<unsigned char>(c);
      if (byte <= 0x20 || byte >= 0x7F) printable = false;
    }
    if (!printable || prefix == "/") {
      problems.push_back("CAP_COORDINATOR_PREFIX \"" + *text +
                         "\" is empty or holds blanks or control characters; " +
                         std::string(kDefaultSeatPrefix) + " is used");
    } else {
      settings.prefix = prefix;
    }
  } else if (std::holds_alternative<int32_t>(values.prefix)) {
    problems.push_back("CAP_COORDINATOR_PREFIX is a dword, not a key prefix; " +
                       std::string(kDefaultSeatPrefix) + " is used");
  }
  return settings;
}

// The empty RegVariant default makes a missing value come back as monostate, which the parser
// reads as unset.
CoordinatorSettings ReadCoordinatorSettings() {
  auto read = [](std::string_view name) {
    return GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, name, RegVariant());
  };
  CoordinatorValues values;
  values.coordinator = read(kCapCoordinatorValue);
  // Returns the same unconfigured defaults that ParseCoordinatorSettings gives for a missing
  // CAP_COORDINATOR, without reading the other six values.
  if (std::holds_alternative<std::monostate>(values.coordinator)) return {};
  values.ca = read(kCapCoordinatorCaValue);
  values.cert = read(kCapCoordinatorCertValue);
  values.key = read(kCapCoordinatorKeyValue);
  values.lease = read(kCapCoordinatorLeaseValue);
  values.unreachable = read(kCapCoordinatorUnreachableValue);
  values.prefix = read(kCapCoordinatorPrefixValue);
  return ParseCoordinatorSettings(values);
}

}  // namespace vendrake
