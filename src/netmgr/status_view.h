// The visible side of the network manager: the status window. The manager keeps the counters and
// the census; a view shows them. Without a view (tests, tools) the manager counts as hidden.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "census/census_events.h"
#include "core/network_counters.h"

namespace vendrake {

class NetworkManager;

// A view follows the census as every census observer does: its listing is rebuilt after a change,
// when someone can see it.
class StatusView : public CensusObserver {
 public:
  // A counter or the countdown changed.
  virtual void ShowCounters(const NetworkCounters& counters) = 0;
  // Show or hide the window (the manager's Initialize, from DISPLAY_LICENSEMONITOR).
  virtual void SetShown(bool shown) = 0;
  // Only then does a census change rebuild the listing.
  virtual bool IsVisibleAndNotMinimised() const = 0;
  // Rebuilds the listing and the title from the census.
  virtual void ShowInfo() = 0;

  void OnCensusChanged(std::span<const CountChange> changes) override {
    (void)changes;
    if (IsVisibleAndNotMinimised()) ShowInfo();
  }
};

// Makes the view when the manager is loaded; the view is destroyed when the manager is unloaded.
using StatusViewFactory = std::function<std::unique_ptr<StatusView>(NetworkManager&)>;

}  // namespace vendrake
