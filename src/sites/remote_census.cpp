#include "sites/remote_census.h"

#include <algorithm>

#include "census/machine.h"
#include "support/keyed_collection.h"

namespace vendrake::sites {

std::string MachineKey(std::string_view site, std::string_view address) { return RemoteMachineKey(site, address); }

RemoteCensus::RemoteCensus(std::string ownSite, RemoteLimits limits)
    : ownSite_(std::move(ownSite)), limits_(limits) {}

void RemoteCensus::AddObserver(CensusObserver* observer) {
  if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) {
    observers_.push_back(observer);
  }
}

void RemoteCensus::RemoveObserver(CensusObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

RemoteCensus::Result RemoteCensus::Apply(std::string_view topic, std::string_view body) {
  auto machineTopic = ParseTopic(topic);
  if (!machineTopic) return {Outcome::kDropped, "not a machine's topic"};
  if (machineTopic->site == ownSite_) return {Outcome::kOwnSite, {}};
  std::string key = MachineKey(machineTopic->site, machineTopic->address);
  auto found = index_.find(key);

  if (body.empty()) {
    if (found != index_.end()) {
      std::vector<CountChange> changes;
      Replace(found->second, {}, changes);
      RemoveAt(found->second);
      Notify(changes);
    }
    return {Outcome::kRemoved, {}};
  }

  std::string reason;
  auto decoded = DecodeMachineCounts(body, reason);
  if (!decoded) return {Outcome::kDropped, reason};
  if (decoded->site != machineTopic->site || decoded->address != machineTopic->address) {
    return {Outcome::kDropped, "site or address of the body differ from the topic"};
  }

  // The limits, checked before anything changes: a refused message leaves the machine as it was.
  if (found == index_.end() && machines_.size() >= limits_.machines) {
    return {Outcome::kDropped, "more than " + std::to_string(limits_.machines) + " remote machines"};
  }
  size_t oldRecords = found == index_.end() ? 0 : machines_[found->second].counts.size();
  if (countRecords_ - oldRecords + decoded->counts.size() > limits_.counts) {
    return {Outcome::kDropped, "more than " + std::to_string(limits_.counts) + " remote counts"};
  }
  size_t newApplications = 0;
  for (const AppCount& c : decoded->counts) {
    if (applications_.find(FoldKey(c.application)) == applications_.end()) ++newApplications;
  }
  if (applications_.size() + newApplications > limits_.applications) {
    return {Outcome::kDropped, "more than " + std::to_string(limits_.applications) + " remote applications"};
  }

  size_t index;
  if (found == index_.end()) {
    index = machines_.size();
    machines_.push_back({machineTopic->site, machineTopic->address, {}, 0, false});
    index_.emplace(std::move(key), index);
  } else {
    index = found->second;
  }
  std::vector<CountChange> changes;
  Replace(index, std::move(decoded->counts), changes);
  machines_[index].publishedAt = decoded->time;
  machines_[index].stale = false;
  Notify(changes);
  return {Outcome::kUpdated, {}};
}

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
    auto entry = applications_.try_emplace(folded, Application{c.application, 0, 0}).first;
    Application& app = entry->second;
    if (old == 0) ++app.machines;
    app.total += c.count - old;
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
    if (--app.machines == 0) applications_.erase(entry);
  }
  countRecords_ = countRecords_ - machine.counts.size() + counts.size();
  machine.counts = std::move(counts);
}

void RemoteCensus::RemoveAt(size_t index) {
  index_.erase(MachineKey(machines_[index].site, machines_[index].address));
  machines_.erase(machines_.begin() + static_cast<std::ptrdiff_t>(index));
  for (auto& [key, position] : index_) {
    if (position > index) --position;
  }
}

void RemoteCensus::Notify(const std::vector<CountChange>& changes) {
  if (changes.empty()) return;
  for (CensusObserver* observer : observers_) observer->OnCensusChanged(changes);
}

void RemoteCensus::MarkAllStale() {
  for (RemoteMachine& machine : machines_) machine.stale = true;
}

size_t RemoteCensus::DropStale() {
  std::vector<CountChange> changes;
  size_t dropped = 0;
  for (size_t i = 0; i < machines_.size(); ++i) {
    if (!machines_[i].stale) continue;
    Replace(i, {}, changes);
    ++dropped;
  }
  if (dropped == 0) return 0;
  std::erase_if(machines_, [](const RemoteMachine& m) { return m.stale; });
  index_.clear();
  for (size_t i = 0; i < machines_.size(); ++i) index_.emplace(MachineKey(machines_[i].site, machines_[i].address), i);
  Notify(changes);
  return dropped;
}

void RemoteCensus::Clear() {
  for (RemoteMachine& machine : machines_) machine.stale = true;
  DropStale();
}

const RemoteMachine* RemoteCensus::Find(std::string_view site, std::string_view address) const {
  auto found = index_.find(MachineKey(site, address));
  return found == index_.end() ? nullptr : &machines_[found->second];
}

size_t RemoteCensus::StaleCount() const {
  return static_cast<size_t>(std::count_if(machines_.begin(), machines_.end(), [](const RemoteMachine& m) { return m.stale; }));
}

int32_t RemoteCensus::Total(std::string_view application) const {
  auto found = applications_.find(FoldKey(application));
  return found == applications_.end() ? 0 : found->second.total;
}

}  // namespace vendrake::sites
