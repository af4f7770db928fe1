/*
 * Keeps the counts that machines at other sites publish, one record per machine keyed by site and
 * address, within the bounds of RemoteLimits. Apply files one message: an empty body removes the
 * machine, and a body that does not decode or does not match its topic removes what the machine
 * said before. A new machine, or a longer list, first evicts the least recently heard machine of
 * the heaviest site until it fits. Every change of counts goes through Replace, which keeps the
 * application totals, the record count and each site's load and heard order in step. Each step's
 * changes reach the observers in one Notify call.
 */
#include "sites/remote_census.h"

#include <algorithm>
#include <unordered_set>

#include "census/machine.h"
#include "support/keyed_collection.h"

namespace vendrake::sites {

std::string MachineKey(std::string_view site, std::string_view address) {
  return RemoteMachineKey(site, address);
}

RemoteCensus::RemoteCensus(std::string ownSite, RemoteLimits limits)
    : ownSite_(std::move(ownSite)), limits_(limits) {}

// Adding an observer twice has no effect, so it hears each change once.
void RemoteCensus::AddObserver(CensusObserver* observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void RemoteCensus::RemoveObserver(CensusObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

RemoteCensus::Result RemoteCensus::Apply(std::string_view topic, std::string_view body,
                                         Clock::time_point now) {
  auto machineTopic = ParseTopic(topic);
  if (!machineTopic) return {Outcome::kDropped, "not a machine's topic"};
  // The service's own site is counted from the LAN, so its messages are left out and no record is
  // made for them.
  if (machineTopic->site == ownSite_) return {Outcome::kOwnSite, {}};
  std::string key = MachineKey(machineTopic->site, machineTopic->address);

  // An empty body takes the machine out with all its counts; for an unknown machine it is still
  // reported as kRemoved, with no changes.
  if (body.empty()) {
    if (auto found = index_.find(key); found != index_.end()) {
      std::vector<CountChange> changes;
      Remove(found->second, changes);
      Notify(changes);
    }
    return {Outcome::kRemoved, {}};
  }

  std::string reason;
  auto decoded = DecodeMachineCounts(body, reason, limits_.message);
  // Refuse also removes any counts the machine filed earlier.
  if (!decoded) return Refuse(topic, reason);
  if (decoded->site != machineTopic->site || decoded->address != machineTopic->address) {
    return Refuse(topic, "site or address of the body differ from the topic");
  }
  // What no room made by others could hold.
  auto overBound = [&](std::string why) {
    Result refused = Refuse(topic, std::move(why));
    refused.overBound = true;
    return refused;
  };
  // A list longer than the whole census's bound cannot fit even after every other machine is
  // evicted, so it is refused without evicting anything.
  if (decoded->counts.size() > limits_.counts) {
    return overBound("more than " + std::to_string(limits_.counts) + " remote counts");
  }
  if (decoded->counts.size() > limits_.applications) {
    return overBound("more than " + std::to_string(limits_.applications) + " remote applications");
  }

  Result result{Outcome::kUpdated, {}};
  std::vector<CountChange> changes;
  auto evict = [&](size_t victim) {
    result.evicted.push_back(MachineKey(machines_[victim].site, machines_[victim].address));
    Remove(victim, changes);
  };
  // The index is looked up again each time because each eviction's RemoveAt moves the last machine
  // into the freed slot, which may be this machine's.
  auto position = [&]() -> size_t {
    auto found = index_.find(key);
    return found == index_.end() ? std::string::npos : found->second;
  };
  // Room for one more machine, then for its counts and applications.
  if (position() == std::string::npos) {
    // Machines are weighed per site here. For example, with a bound of 4 and sites A holding 3 and
    // B holding 1, A's least recently heard machine goes.
    while (machines_.size() >= limits_.machines) {
      size_t victim = EvictionCandidate(false, key);
      if (victim == std::string::npos) break;
      evict(victim);
    }
    if (machines_.size() >= limits_.machines) {
      Notify(changes);
      return {Outcome::kDropped, "more than " + std::to_string(limits_.machines) + " remote machines",
              std::move(result.evicted), true};
    }
  }
  // Evicts by records until both the total count records and the distinct applications fit. If
  // nothing more can be evicted, the machine's own old record is dropped too, so no outdated
  // counts stay.
  for (;;) {
    size_t index = position();
    size_t oldRecords = index == std::string::npos ? 0 : machines_[index].counts.size();
    bool countsFit = countRecords_ - oldRecords + decoded->counts.size() <= limits_.counts;
    bool applicationsFit = ApplicationsAfter(index, decoded->counts) <= limits_.applications;
    if (countsFit && applicationsFit) break;
    size_t victim = EvictionCandidate(true, key);
    if (victim == std::string::npos) {
      if (index != std::string::npos) Remove(index, changes);
      Notify(changes);
      return {Outcome::kDropped,
              countsFit ? "more than " + std::to_string(limits_.applications) + " remote applications"
                        : "more than " + std::to_string(limits_.counts) + " remote counts",
              std::move(result.evicted), true};
    }
    evict(victim);
  }

  size_t index = position();
  if (index == std::string::npos) {
    index = machines_.size();
    // heard 0 marks a machine not yet placed in its site's heard order; Heard below gives it a
    // number.
    machines_.push_back({machineTopic->site, machineTopic->address, {}, 0, false});
    ++sites_[machineTopic->site].machines;
    index_.emplace(std::move(key), index);
  }
  Replace(index, std::move(decoded->counts), changes);
  RemoteMachine& machine = machines_[index];
  machine.publishedAt = decoded->time;
  machine.stale = false;
  Heard(index);
  machine.heardAt = now;
  Notify(changes);
  return result;
}

RemoteCensus::Result RemoteCensus::Refuse(std::string_view topic, std::string reason) {
  auto machineTopic = ParseTopic(topic);
  if (!machineTopic) return {Outcome::kDropped, "not a machine's topic"};
  if (machineTopic->site == ownSite_) return {Outcome::kOwnSite, {}};
  // Whatever the machine said before is no longer what it says: its old counts must not stay.
  if (auto found = index_.find(MachineKey(machineTopic->site, machineTopic->address));
      found != index_.end()) {
    std::vector<CountChange> changes;
    Remove(found->second, changes);
    Notify(changes);
  }
  return {Outcome::kDropped, std::move(reason)};
}

// Gives the number of distinct applications, case folded, the census would hold after the machine
// at index lists counts. For example, with {a, b} held, this machine alone running a and now
// listing {b, c}, the result is 2 + 1 (c) - 1 (a) = 2.
size_t RemoteCensus::ApplicationsAfter(size_t index, const std::vector<AppCount>& counts) const {
  std::unordered_set<std::string> incoming;
  size_t total = applications_.size();
  for (const AppCount& c : counts) {
    std::string folded = FoldKey(c.application);
    if (applications_.find(folded) == applications_.end()) ++total;
    incoming.insert(std::move(folded));
  }
  if (index == std::string::npos) return total;
  // What only this machine runs, and runs no more, leaves.
  for (const AppCount& c : machines_[index].counts) {
    std::string folded = FoldKey(c.application);
    auto app = applications_.find(folded);
    if (app != applications_.end() && app->second.machines == 1 && incoming.count(folded) == 0) --total;
  }
  return total;
}

// byRecords weighs sites by count records and skips machines with no counts; otherwise it weighs
// them by machines. keep is never chosen, and its own weight is not counted for its site. Returns
// npos when every site weighs 0.
size_t RemoteCensus::EvictionCandidate(bool byRecords, std::string_view keep) const {
  // The heaviest site, not counting the machine that is to stay.
  auto keepFound = index_.find(std::string(keep));
  const RemoteMachine* kept = keepFound == index_.end() ? nullptr : &machines_[keepFound->second];
  auto weight = [&](const std::string& site, const SiteLoad& l) {
    size_t w = byRecords ? l.records : l.machines;
    if (kept != nullptr && kept->site == site) w -= byRecords ? kept->counts.size() : 1;
    return w;
  };
  size_t heaviest = 0;
  for (const auto& [site, l] : sites_) heaviest = std::max(heaviest, weight(site, l));
  if (heaviest == 0) return std::string::npos;
  // Of the heaviest sites' machines, the one least recently heard; each site keeps its own order,
  // so a full census makes room in a few steps however many machines it holds.
  size_t victim = std::string::npos;
  for (const auto& [site, l] : sites_) {
    if (weight(site, l) != heaviest) continue;
    // byHeard is ordered oldest first, so only each site's first eligible machine is looked at. A
    // site whose oldest is newer than the current victim stops at once. For example, heaviest
    // sites A with oldest heard 5 and B with oldest heard 2 give B's machine.
    for (const auto& [heard, key] : l.byHeard) {
      if (victim != std::string::npos && heard >= machines_[victim].heard) break;
      const size_t i = index_.at(key);
      const RemoteMachine& m = machines_[i];
      if (&m == kept || (byRecords && m.counts.empty())) continue;
      victim = i;
      break;
    }
  }
  return victim;
}

void RemoteCensus::Heard(size_t index) {
  RemoteMachine& machine = machines_[index];
  auto& order = sites_[machine.site].byHeard;
  if (machine.heard != 0) order.erase(machine.heard);
  // heard_ is one counter for all sites, so heard numbers from different sites can be compared.
  machine.heard = ++heard_;
  order.emplace(machine.heard, MachineKey(machine.site, machine.address));
}

void RemoteCensus::Remove(size_t index, std::vector<CountChange>& changes) {
  Replace(index, {}, changes);
  RemoveAt(index);
}

// Turns the machine's old counts into counts and records one CountChange per application whose
// count differs, carrying the new total across all machines. For example, old {x:2, y:1} and new
// {x:3} give x 2→3 (total +1) and y 1→0 (total −1), and the record count drops by 1.
void RemoteCensus::Replace(size_t index, std::vector<AppCount> counts, std::vector<CountChange>& changes) {
  RemoteMachine& machine = machines_[index];
  std::string key = MachineKey(machine.site, machine.address);
  std::unordered_map<std::string, int32_t> before;
  for (const AppCount& c : machine.counts) before.emplace(FoldKey(c.application), c.count);

  for (const AppCount& c : counts) {
    std::string folded = FoldKey(c.application);
    int32_t old = 0;
    if (auto it = before.find(folded); it != before.end()) {
      old = it->second;
      before.erase(it);
    }
    // An application keeps the spelling of the first machine that listed it, while it is matched
    // case folded.
    auto entry = applications_.try_emplace(folded, Application{c.application, 0, 0}).first;
    Application& app = entry->second;
    if (old == 0) ++app.machines;
    app.total += c.count - old;
    // Equal counts make no change, so a repeated message notifies nobody.
    if (old != c.count) changes.push_back({app.spelling, key, old, c.count, app.total});
  }
  // What the machine listed before and lists no more has gone to 0, in its old order.
  for (const AppCount& c : machine.counts) {
    std::string folded = FoldKey(c.application);
    auto gone = before.find(folded);
    if (gone == before.end()) continue;
    auto entry = applications_.find(folded);
    Application& app = entry->second;
    app.total -= gone->second;
    changes.push_back({app.spelling, key, gone->second, 0, app.total});
    // An application no machine lists any more leaves the map, so Total gives 0 for it.
    if (--app.machines == 0) applications_.erase(entry);
  }
  // Both sums drop the old size before adding the new one; the census and site record counts never
  // go below the machine's old list.
  countRecords_ = countRecords_ - machine.counts.size() + counts.size();
  SiteLoad& load = sites_[machine.site];
  load.records = load.records - machine.counts.size() + counts.size();
  machine.counts = std::move(counts);
}

// Expects Replace to have emptied the counts first, as Remove does; RemoveAt itself changes no
// totals.
void RemoteCensus::RemoveAt(size_t index) {
  RemoteMachine& machine = machines_[index];
  if (auto site = sites_.find(machine.site); site != sites_.end()) {
    site->second.byHeard.erase(machine.heard);
    if (--site->second.machines == 0) sites_.erase(site);
  }
  index_.erase(MachineKey(machine.site, machine.address));
  // The last machine takes the free place: no other machine moves.
  if (index + 1 != machines_.size()) {
    machine = std::move(machines_.back());
    index_[MachineKey(machine.site, machine.address)] = index;
  }
  machines_.pop_back();
}

void RemoteCensus::Notify(const std::vector<CountChange>& changes) {
  // An empty step calls no observer.
  if (changes.empty()) return;
  for (CensusObserver* observer : observers_) observer->OnCensusChanged(changes);
}

void RemoteCensus::MarkAllStale() {
  for (RemoteMachine& machine : machines_) machine.stale = true;
}

// Counts are zeroed and site loads undone while indexes are still valid. Survivors are then packed
// in their order, and index_ is rebuilt once rather than swapping per removal. All changes go out
// in one Notify; returns how many machines went.
size_t RemoteCensus::DropIf(const std::function<bool(const RemoteMachine&)>& drop) {
  std::vector<CountChange> changes;
  std::vector<bool> dropping(machines_.size());
  size_t dropped = 0;
  for (size_t i = 0; i < machines_.size(); ++i) {
    if (!drop(machines_[i])) continue;
    dropping[i] = true;
    Replace(i, {}, changes);
    if (auto site = sites_.find(machines_[i].site); site != sites_.end()) {
      site->second.byHeard.erase(machines_[i].heard);
      if (--site->second.machines == 0) sites_.erase(site);
    }
    ++dropped;
  }
  if (dropped == 0) return 0;
  size_t kept = 0;
  for (size_t i = 0; i < machines_.size(); ++i) {
    if (!dropping[i]) machines_[kept++] = std::move(machines_[i]);
  }
  machines_.resize(kept);
  index_.clear();
  for (size_t i = 0; i < machines_.size(); ++i)
    index_.emplace(MachineKey(machines_[i].site, machines_[i].address), i);
  Notify(changes);
  return dropped;
}

size_t RemoteCensus::DropStale() {
  // Apply clears stale, so after MarkAllStale only machines not filed since are dropped here.
  return DropIf([](const RemoteMachine& m) { return m.stale; });
}

size_t RemoteCensus::DropNotHeardSince(Clock::time_point cutoff) {
  // heardAt is the now that Apply last got for the machine.
  return DropIf([cutoff](const RemoteMachine& m) { return m.heardAt < cutoff; });
}

void RemoteCensus::Clear() {
  DropIf([](const RemoteMachine&) { return true; });
}

const RemoteMachine* RemoteCensus::Find(std::string_view site, std::string_view address) const {
  auto found = index_.find(MachineKey(site, address));
  return found == index_.end() ? nullptr : &machines_[found->second];
}

size_t RemoteCensus::StaleCount() const {
  return static_cast<size_t>(
      std::count_if(machines_.begin(), machines_.end(), [](const RemoteMachine& m) { return m.stale; }));
}

int32_t RemoteCensus::Total(std::string_view application) const {
  auto found = applications_.find(FoldKey(application));
  return found == applications_.end() ? 0 : found->second.total;
}

}  // namespace vendrake::sites
