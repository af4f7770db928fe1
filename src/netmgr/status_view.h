// The visible side of the network manager's form: the status window. The manager keeps the
// counters and the census; a view shows them. Without a view (tests, tools) the form counts as
// hidden.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vendrake {

class NetworkManager;

class StatusView {
 public:
  virtual ~StatusView() = default;
  // A counter's caption changed (index 0 to 6).
  virtual void SetCounterCaption(int index, const std::string& caption) = 0;
  // Show or hide the window (the manager's Initialize, from DISPLAY_LICENSEMONITOR).
  virtual void SetShown(bool shown) = 0;
  // Only then does a census update rebuild the listing.
  virtual bool IsVisibleAndNotMinimised() const = 0;
  // Rebuilds the listing and the title from the census.
  virtual void ShowInfo() = 0;
};

// Makes the view when the form is loaded; the view is destroyed when the form is unloaded.
using StatusViewFactory = std::function<std::unique_ptr<StatusView>(NetworkManager&)>;

}  // namespace vendrake
