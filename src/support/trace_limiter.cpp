/*
 * Caps repeated trace entries per source and kind within a window. Admit lets the first burst of
 * each pair through and counts the rest, and once maxSources distinct sources are seen, new ones
 * share the "*" pair. Tick or Flush ends the window, returns the pairs that had entries suppressed
 * and clears all state.
 */
#include "support/trace_limiter.h"

#include <utility>

namespace vendrake {

// A window below one tick becomes one, so then every Tick flushes.
TraceLimiter::TraceLimiter(int32_t burst, int32_t windowTicks, size_t maxSources)
    : burst_(burst), windowTicks_(windowTicks > 0 ? windowTicks : 1), maxSources_(maxSources) {}

TraceLimiter::Entry& TraceLimiter::EntryFor(std::string_view source, std::string_view kind) {
  // A new source once the window has seen enough of them is one of many: "*".
  std::string sourceText(source);
  if (sources_.find(sourceText) == sources_.end()) {
    if (sources_.size() >= maxSources_)
      source = "*";
    else
      sources_.insert(std::move(sourceText));
  }
  std::string key;
  key.reserve(source.size() + 1 + kind.size());
  key.append(source).append(1, '\n').append(kind);
  // The key joins source and kind with "\n". try_emplace records the index the new entry will
  // take, which keeps index_ and entries_ in step.
  auto [it, added] = index_.try_emplace(std::move(key), entries_.size());
  if (added) entries_.push_back(Entry{std::string(source), std::string(kind), 0, 0});
  return entries_[it->second];
}

bool TraceLimiter::Admit(std::string_view source, std::string_view kind) {
  Entry& entry = EntryFor(source, kind);
  if (entry.written < burst_) {
    ++entry.written;
    return true;
  }
  ++entry.suppressed;
  return false;
}

std::vector<TraceLimiter::Held> TraceLimiter::Tick() {
  // With windowTicks 3, every third call flushes.
  if (++ticks_ < windowTicks_) return {};
  return Flush();
}

std::vector<TraceLimiter::Held> TraceLimiter::Flush() {
  std::vector<Held> held;
  // Moving out the strings is harmless because entries_ is cleared right after.
  for (Entry& entry : entries_)
    if (entry.suppressed > 0)
      held.push_back(Held{std::move(entry.source), std::move(entry.kind), entry.suppressed});
  entries_.clear();
  index_.clear();
  sources_.clear();
  ticks_ = 0;
  return held;
}

std::string HeldBackText(const TraceLimiter::Held& held) {
  return held.kind + ": suppressed " + std::to_string(held.suppressed) + " more like it";
}

}  // namespace vendrake
