// Feeds messages from a broker to a remote census with small limits, as a link would, and checks
// the census after each one: every application's total is the sum of its machines' counts, every
// count is from 1 to the plausible bound, no machine is of this machine's own site, no limit is
// passed, a message that was taken is in the census (room is made from others), and one that was
// dropped took its machine's record with it.
//
// Input: messages separated by a zero byte, each "topic" newline "body" (no newline: an empty
// body, a machine that goes). A message "!big" newline "topic" is one refused by its size; "!age"
// drops the machines not heard from in the last three messages.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "sites/remote_census.h"

namespace {

using vendrake::sites::RemoteCensus;
using vendrake::sites::RemoteLimits;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "remote census invariant broken: %s\n", what);
  std::abort();
}

std::string Fold(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return folded;
}

void Check(const RemoteCensus& census) {
  const RemoteLimits& limits = census.Limits();
  if (census.Machines().size() > limits.machines) Fail("too many machines");
  if (census.ApplicationCount() > limits.applications) Fail("too many applications");
  std::map<std::string, int64_t> totals;
  size_t records = 0;
  for (const auto& machine : census.Machines()) {
    if (machine.site == census.OwnSite()) Fail("a machine of the own site");
    for (const auto& c : machine.counts) {
      if (c.count < 1 || c.count > limits.message.maxCount) Fail("count out of range");
      totals[Fold(c.application)] += c.count;
      ++records;
    }
  }
  if (records != census.CountRecords() || records > limits.counts) Fail("count records");
  if (totals.size() != census.ApplicationCount()) Fail("applications without a machine");
  for (const auto& [name, total] : totals) {
    if (census.Total(name) != total) Fail("total differs from the sum of the machines");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RemoteLimits limits{8, 6, 12};
  limits.message = {4096, 50};
  RemoteCensus census("A", limits);
  std::string_view input(reinterpret_cast<const char*>(data), size);
  int64_t heard = 0;
  while (!input.empty()) {
    size_t end = input.find('\0');
    std::string_view message = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    size_t newline = message.find('\n');
    std::string_view topic = message.substr(0, newline);
    std::string_view body =
        newline == std::string_view::npos ? std::string_view() : message.substr(newline + 1);
    const auto now = vendrake::sites::Clock::time_point(std::chrono::seconds(++heard));
    if (topic == "!age") {
      census.DropNotHeardSince(now - std::chrono::seconds(3));
      Check(census);
      continue;
    }
    RemoteCensus::Result result;
    if (topic == "!big") {
      topic = body;
      result = census.Refuse(topic, "too large");
    } else {
      result = census.Apply(topic, body, now);
    }
    Check(census);
    auto machine = vendrake::sites::ParseTopic(topic);
    if (machine && machine->site != census.OwnSite()) {
      bool present = census.Find(machine->site, machine->address) != nullptr;
      if (result.outcome == RemoteCensus::Outcome::kUpdated && !present)
        Fail("a message taken is not in the census");
      if (result.outcome != RemoteCensus::Outcome::kUpdated && present)
        Fail("a dropped machine kept its record");
    }
  }
  census.MarkAllStale();
  census.DropStale();
  if (!census.Machines().empty() || census.ApplicationCount() != 0) Fail("stale machines left");
  return 0;
}
