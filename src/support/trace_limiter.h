// Holds back repeated trace lines of one source and kind. A host on the LAN can send hundreds of
// thousands of bad datagrams a second, and each would otherwise write a line to the trace log: the
// limiter lets the first few lines of each (source, kind) through in every window of ticks, counts
// the rest, and tells at the end of the window how many it held back, so that the log shows every
// kind of trouble and its size without growing with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vendrake {

class TraceLimiter {
 public:
  // Five lines of each kind from each source a minute are enough to see what goes on.
  static constexpr int32_t kBurst = 5;
  static constexpr int32_t kWindowTicks = 60;
  // Sources beyond this many in one window (a host that forges its source address) share one
  // entry per kind, under the source "*", so the table and the log stay bounded as well.
  static constexpr size_t kMaxSources = 64;

  // Lines of one (source, kind) held back in one window.
  struct Held {
    std::string source;
    std::string kind;
    int64_t suppressed = 0;
  };

  explicit TraceLimiter(int32_t burst = kBurst, int32_t windowTicks = kWindowTicks,
                        size_t maxSources = kMaxSources);

  // True when a line of this kind from this source may be written now; false when it is held back
  // (and counted).
  bool Admit(std::string_view source, std::string_view kind);
  // One tick (a second). At the end of a window: what was held back in it, in the order the
  // entries were made; every entry is forgotten and the next window starts.
  std::vector<Held> Tick();
  // What is held back so far, at once; the next window starts.
  std::vector<Held> Flush();

  int32_t WindowTicks() const { return windowTicks_; }

 private:
  struct Entry {
    std::string source;
    std::string kind;
    int32_t written = 0;
    int64_t suppressed = 0;
  };

  Entry& EntryFor(std::string_view source, std::string_view kind);

  int32_t burst_;
  int32_t windowTicks_;
  size_t maxSources_;
  int32_t ticks_ = 0;
  std::unordered_map<std::string, size_t> index_;  // source "\n" kind -> position in entries_
  std::vector<Entry> entries_;
  std::unordered_set<std::string> sources_;  // the distinct sources of this window
};

// The line that tells what was held back: "<kind>: suppressed N more like it".
std::string HeldBackText(const TraceLimiter::Held& held);

}  // namespace vendrake
