// What the census tells those who follow it. Every change of a count, from a datagram, a local
// start or end, or a reset of the census, is reported as a CountChange; the changes that one
// datagram or one call makes are reported together, in the order they were made. The D-Bus
// Changed signal, the status window, the metrics, the history, the limits and the sites all follow
// the census through this one interface instead of a hook each.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <vector>

namespace vendrake {

class RunningApps;

struct CountChange {
  // The application as the census spells it (the first spelling it saw).
  std::string application;
  // The machine's address; empty when only the network total was set outright (a summary).
  std::string machine;
  // The machine's count before and after; 0 for a record that did not exist or has gone.
  int32_t oldCount = 0;
  int32_t newCount = 0;
  // The application's network total after the change (0 when the application left the census).
  int32_t netCount = 0;
};

class CensusObserver {
 public:
  virtual ~CensusObserver() = default;
  // Called on the service's one thread after the census has changed; the census already holds
  // the new values. An observer must not change the census from here.
  virtual void OnCensusChanged(std::span<const CountChange> changes) = 0;
};

// Appends what turns census before into census after, as the changes of its counts: for every
// application of after its machines whose counts differ (a machine before lacks counts 0), then its
// total alone when only that differs, then the machines it lost; last every application that after
// lacks, each of its machines going to 0. Used where a census is replaced whole.
void AppendCensusDifferences(const RunningApps& before, const RunningApps& after,
                             std::vector<CountChange>& changes);

}  // namespace vendrake
