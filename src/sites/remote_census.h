// The machines of the other sites, as the broker last told of them: each machine's own counts,
// keyed by site and address (sites reuse private address ranges, so an address alone names no
// machine). Plain C++ without a clock: the caller hands in the time.
//
// How the service merges it with the LAN census: the remote census is a part of its own, beside
// the LAN machines. Every change is reported to CensusObservers as CountChanges whose machine is
// the key "site/address" (MachineKey: a site name holds no "/", so the key never looks like a LAN
// address) and whose netCount is the application's total over the remote machines only; the
// service adds the LAN part. The LAN's request cycle, which empties the LAN census, does not touch
// this one; Machines() gives the whole remote part at any time, for a census rebuilt from scratch.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "census/census_events.h"
#include "sites/site_message.h"

namespace vendrake::sites {

using Clock = std::chrono::steady_clock;

// How much of other sites the census holds at most, so that a broker with garbage or a hostile
// publisher can neither exhaust memory nor push the totals out of range. A message that would pass
// a bound makes room rather than being refused: the machine least recently heard from of the site
// that holds the most (machines for the machine bound, count records for the others) leaves, again
// until the message fits. Made-up machines, however many, so push out only their own kind, and a
// real machine of another site always gets in.
struct RemoteLimits {
  size_t machines = 4096;
  // Distinct application names over all remote machines.
  size_t applications = 4096;
  // Count records over all remote machines (machines times their applications): 16 applications
  // for each of 4,096 machines on average. Each is a machine record of the census read-out, so
  // the read-out stays within what the bus carries also with the LAN's bounds at their ceilings.
  size_t counts = 65'536;
  // What one message may be (MQTT_MAX_MESSAGE, MQTT_MAX_COUNT).
  MessageBounds message{kMaxBodyBytes, kDefaultPlausibleCount};
};

struct RemoteMachine {
  std::string site;
  std::string address;
  // The machine's applications with a count above 0, in the order of its last message.
  std::vector<AppCount> counts;
  int64_t publishedAt = 0;  // the message's "time"
  // Set while the broker cannot be reached: the counts are the last ones known and still count.
  bool stale = false;
  // When the broker last told of the machine: an order over all messages (for the bounds) and the
  // caller's time (for the age of a record).
  uint64_t heard = 0;
  Clock::time_point heardAt{};
};

std::string MachineKey(std::string_view site, std::string_view address);

class RemoteCensus {
 public:
  explicit RemoteCensus(std::string ownSite, RemoteLimits limits = {});

  void AddObserver(CensusObserver* observer);
  void RemoveObserver(CensusObserver* observer);

  enum class Outcome {
    kUpdated,  // the machine's counts replaced (perhaps by the same ones)
    kRemoved,  // an empty body: the machine is gone
    kOwnSite,  // a machine of this site: the LAN brings those
    kDropped,  // not a machine message, or over a bound; reason says why. The machine's
               // earlier record, if any, is gone: its counts are no longer known.
  };
  struct Result {
    Outcome outcome;
    std::string reason;
    // Machines that left to make room for this one ("site/address").
    std::vector<std::string> evicted = {};
    // Dropped for a bound of the census that no room made by others could meet, rather than
    // for what the message is.
    bool overBound = false;
  };
  // One message from the broker, heard at now.
  Result Apply(std::string_view topic, std::string_view body, Clock::time_point now = {});
  // A message that was refused before it was read (over the size bound): as a dropped one.
  Result Refuse(std::string_view topic, std::string reason);

  // The broker cannot be reached: every machine is kept, with its counts, but marked stale.
  void MarkAllStale();
  // Drops every machine that is still stale; returns how many went.
  size_t DropStale();
  // Drops every machine (the link stops).
  void Clear();
  // Drops every machine not heard from since cutoff (stale ones too); returns how many went.
  size_t DropNotHeardSince(Clock::time_point cutoff);

  const std::vector<RemoteMachine>& Machines() const { return machines_; }
  const RemoteMachine* Find(std::string_view site, std::string_view address) const;
  size_t StaleCount() const;
  // The total of an application over the remote machines (letter case ignored); 0 when none runs it.
  int32_t Total(std::string_view application) const;
  size_t ApplicationCount() const { return applications_.size(); }
  size_t CountRecords() const { return countRecords_; }
  const RemoteLimits& Limits() const { return limits_; }
  const std::string& OwnSite() const { return ownSite_; }

 private:
  struct Application {
    std::string spelling;  // the first spelling seen, as the census keeps it
    int32_t total = 0;
    size_t machines = 0;  // remote machines that list it
  };
  // Replaces the counts of machines_[index] by counts (empty: the machine goes) and reports the
  // difference.
  void Replace(size_t index, std::vector<AppCount> counts, std::vector<CountChange>& changes);
  void Notify(const std::vector<CountChange>& changes);
  void RemoveAt(size_t index);
  // Takes machines_[index] out, its counts reported as gone.
  void Remove(size_t index, std::vector<CountChange>& changes);
  // Drops every machine for which drop is true, in one report.
  size_t DropIf(const std::function<bool(const RemoteMachine&)>& drop);
  // The machine least recently heard from of the site holding the most machines (byRecords false)
  // or the most count records (byRecords true), other than the one at keep; npos when none.
  size_t EvictionCandidate(bool byRecords, std::string_view keep) const;
  // How many distinct applications the remote census holds once the machine at index (npos: a new
  // one) lists counts.
  size_t ApplicationsAfter(size_t index, const std::vector<AppCount>& counts) const;

  struct SiteLoad {
    size_t machines = 0;
    size_t records = 0;
    // The site's machines by when they were last heard (heard is unique): the first is the one a
    // full census lets go, found without a pass over every machine.
    std::map<uint64_t, std::string> byHeard;  // heard -> MachineKey
  };
  // Marks machines_[index] as heard now, in its site's order.
  void Heard(size_t index);

  std::string ownSite_;
  RemoteLimits limits_;
  std::vector<RemoteMachine> machines_;
  std::unordered_map<std::string, size_t> index_;              // MachineKey -> position in machines_
  std::unordered_map<std::string, Application> applications_;  // folded name -> totals
  size_t countRecords_ = 0;
  std::unordered_map<std::string, SiteLoad> sites_;
  uint64_t heard_ = 0;
  std::vector<CensusObserver*> observers_;
};

}  // namespace vendrake::sites
