// Feeds messages from a broker to a remote census with small limits, as a link would, and checks
// the census after each one: every application's total is the sum of its machines' counts, every
// count is from 1 to the largest allowed, no machine is of this machine's own site, and no limit
// is passed.
//
// Input: messages separated by a zero byte, each "topic" newline "body" (no newline: an empty
// body, a machine that goes).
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
      if (c.count < 1 || c.count > vendrake::sites::kMaxCount) Fail("count out of range");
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
  RemoteCensus census("A", RemoteLimits{8, 6, 12});
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    size_t end = input.find('\0');
    std::string_view message = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    size_t newline = message.find('\n');
    std::string_view topic = message.substr(0, newline);
    std::string_view body = newline == std::string_view::npos ? std::string_view() : message.substr(newline + 1);
    census.Apply(topic, body);
    Check(census);
  }
  census.MarkAllStale();
  census.DropStale();
  if (!census.Machines().empty() || census.ApplicationCount() != 0) Fail("stale machines left");
  return 0;
}
