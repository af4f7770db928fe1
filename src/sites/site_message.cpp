#include "sites/site_message.h"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "sites/site_settings.h"
#include "support/keyed_collection.h"

namespace vendrake::sites {
namespace {

// Accepts exactly one object of the documented shape, building nothing but the result: a body
// nested a thousand levels deep or holding a long array is refused at its first wrong token.
class BodyReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  BodyReader(MachineCounts& out, int32_t maxCount) : out_(out), maxCount_(maxCount) {}

  const std::string& Reason() const { return reason_; }
  bool Complete() const {
    if (!seenSite_) return Fail("no \"site\"");
    if (!seenAddress_) return Fail("no \"address\"");
    if (!seenCounts_) return Fail("no \"counts\"");
    return true;
  }

  bool null() override { return Plain(); }
  bool boolean(bool) override { return Plain(); }
  bool number_float(number_float_t, const string_t&) override {
    if (depth_ == 2) return Fail("count of \"" + key_ + "\" is not an integer");
    return Plain();
  }
  bool number_integer(number_integer_t value) override {
    if (value < 0) {
      if (depth_ == 2) return Fail("negative count of \"" + key_ + "\"");
      if (depth_ == 1 && key_ == "time") return Fail("negative \"time\"");
      return Plain();
    }
    return number_unsigned(static_cast<number_unsigned_t>(value));
  }
  bool number_unsigned(number_unsigned_t value) override {
    if (depth_ == 2) {
      if (value > static_cast<number_unsigned_t>(maxCount_)) {
        return Fail("count " + std::to_string(value) + " of \"" + key_ + "\" is above " +
                    std::to_string(maxCount_));
      }
      if (value > 0) out_.counts.push_back({key_, static_cast<int32_t>(value)});
      return true;
    }
    if (depth_ == 1 && key_ == "time") {
      if (seenTime_) return Fail("\"time\" twice");
      seenTime_ = true;
      if (value > static_cast<number_unsigned_t>(INT64_MAX)) return Fail("\"time\" out of range");
      out_.time = static_cast<int64_t>(value);
      return true;
    }
    return Plain();
  }
  bool string(string_t& value) override {
    if (depth_ == 2) return Fail("count of \"" + key_ + "\" is not a number");
    if (depth_ == 1 && key_ == "site") {
      if (seenSite_) return Fail("\"site\" twice");
      seenSite_ = true;
      out_.site = value;
      return true;
    }
    if (depth_ == 1 && key_ == "address") {
      if (seenAddress_) return Fail("\"address\" twice");
      seenAddress_ = true;
      out_.address = value;
      return true;
    }
    return Plain();
  }
  bool binary(binary_t&) override { return Fail("binary value"); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1 && key_ == "counts") {
      if (seenCounts_) return Fail("\"counts\" twice");
      seenCounts_ = true;
      depth_ = 2;
      return true;
    }
    return Fail("nested value under \"" + key_ + "\"");
  }
  bool key(string_t& name) override {
    if (depth_ == 2) {
      if (++applications_ > kMaxApplicationsPerMachine) {
        return Fail("more than " + std::to_string(kMaxApplicationsPerMachine) + " applications");
      }
      if (!IsAcceptableApplicationName(name)) return Fail("an application name the census cannot carry");
      if (!names_.insert(FoldKey(name)).second) return Fail("application \"" + name + "\" twice");
    }
    key_ = name;
    return true;
  }
  bool end_object() override {
    --depth_;
    if (depth_ == 1) key_.clear();
    return true;
  }
  bool start_array(std::size_t) override {
    return Fail(depth_ == 0 ? "not an object" : "array under \"" + key_ + "\"");
  }
  bool end_array() override { return false; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    return Fail("not JSON (at byte " + std::to_string(position) + ")");
  }

 private:
  bool Plain() {
    if (depth_ == 0) return Fail("not an object");
    if (depth_ == 1 && (key_ == "site" || key_ == "address" || key_ == "counts" || key_ == "time")) {
      return Fail("\"" + key_ + "\" of the wrong type");
    }
    return true;
  }
  bool Fail(std::string reason) const {
    if (reason_.empty()) reason_ = std::move(reason);
    return false;
  }

  MachineCounts& out_;
  int32_t maxCount_;
  int depth_ = 0;
  std::string key_;
  size_t applications_ = 0;
  std::unordered_set<std::string> names_;
  bool seenSite_ = false, seenAddress_ = false, seenCounts_ = false, seenTime_ = false;
  mutable std::string reason_;
};

}  // namespace

std::string OversizedReason(size_t bytes, size_t maxBodyBytes) {
  return "body of " + std::to_string(bytes) + " bytes, more than " + std::to_string(maxBodyBytes);
}

std::string TopicFor(std::string_view site, std::string_view address) {
  std::string topic(kTopicRoot);
  topic += '/';
  topic += site;
  topic += '/';
  topic += address;
  return topic;
}

bool IsCanonicalIPv4(std::string_view address) {
  if (address.empty() || address.size() > 15) return false;
  std::string text(address);
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  char back[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &parsed, back, sizeof back);
  return text == back;
}

std::optional<MachineTopic> ParseTopic(std::string_view topic) {
  size_t first = topic.find('/');
  if (first == std::string_view::npos || topic.substr(0, first) != kTopicRoot) return std::nullopt;
  size_t second = topic.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view site = topic.substr(first + 1, second - first - 1);
  std::string_view address = topic.substr(second + 1);
  if (!IsValidSiteName(site) || !IsCanonicalIPv4(address)) return std::nullopt;
  return MachineTopic{std::string(site), std::string(address)};
}

bool IsAcceptableApplicationName(std::string_view name) {
  if (name.size() > kMaxApplicationName) return false;
  for (char c : name) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '#' || c == '|') return false;
  }
  return true;
}

std::string EncodeMachineCounts(const MachineCounts& machine) {
  nlohmann::ordered_json counts = nlohmann::ordered_json::object();
  for (const AppCount& c : machine.counts) {
    if (c.count > 0) counts[c.application] = c.count;
  }
  nlohmann::ordered_json body = {
      {"site", machine.site}, {"address", machine.address}, {"time", machine.time}, {"counts", counts}};
  // A name that is not UTF-8 is written with replacement characters rather than failing the publish.
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string FitMachineCounts(MachineCounts machine, std::vector<std::string>& left,
                             const MessageBounds& bounds) {
  left.clear();
  std::unordered_set<std::string> names;
  std::vector<AppCount> kept;
  for (AppCount& c : machine.counts) {
    if (c.count <= 0) continue;
    bool fits = kept.size() < kMaxApplicationsPerMachine && c.count <= bounds.maxCount &&
                IsAcceptableApplicationName(c.application) && names.insert(FoldKey(c.application)).second;
    if (fits) {
      kept.push_back(std::move(c));
    } else {
      left.push_back(c.application);
    }
  }
  machine.counts = std::move(kept);
  std::string body = EncodeMachineCounts(machine);
  // Rare: many long names. Each step leaves out, from the end, about as many applications as the
  // excess holds at the body's average size per application.
  while (body.size() > bounds.maxBodyBytes && !machine.counts.empty()) {
    size_t average = body.size() / machine.counts.size() + 1;
    size_t drop = (body.size() - bounds.maxBodyBytes) / average + 1;
    for (size_t i = 0; i < drop && !machine.counts.empty(); ++i) {
      left.push_back(machine.counts.back().application);
      machine.counts.pop_back();
    }
    body = EncodeMachineCounts(machine);
  }
  return body;
}

std::optional<MachineCounts> DecodeMachineCounts(std::string_view body, std::string& reason,
                                                 const MessageBounds& bounds) {
  if (body.size() > bounds.maxBodyBytes) {
    reason = OversizedReason(body.size(), bounds.maxBodyBytes);
    return std::nullopt;
  }
  MachineCounts machine;
  BodyReader reader(machine, bounds.maxCount);
  bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &reader) && reader.Complete();
  if (!ok) {
    reason = reader.Reason().empty() ? "not JSON" : reader.Reason();
    return std::nullopt;
  }
  return machine;
}

}  // namespace vendrake::sites
