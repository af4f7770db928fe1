/*
 * Decides per sender: Take first checks the window. It accepts any stamp above the sender's
 * highest. Below the highest, it accepts only stamps above floor that are not among the 64
 * remembered. Forget drops senders whose highest stamp lies behind the window.
 */
#include "seal/replay_guard.h"

#include <algorithm>

namespace vendrake {

void ReplayGuard::Sender::Remember(uint64_t stamp) {
  // The slot taken holds the oldest stamp remembered; once forgotten, the floor covers it.
  floor = std::max(floor, recent[next]);
  recent[next] = stamp;
  next = (next + 1) % kRecent;
}

ReplayGuard::Verdict ReplayGuard::Take(uint32_t sender, uint64_t stampUs, int64_t nowUs) {
  // Stamps above INT64_MAX are clamped before the comparison and so always fall outside the
  // window.
  const auto stamp = static_cast<int64_t>(std::min<uint64_t>(stampUs, INT64_MAX));
  if (stamp < nowUs - windowUs_ || stamp > nowUs + windowUs_) return Verdict::kStale;
  Sender& s = senders_[sender];
  if (stampUs > s.highest) {
    s.highest = stampUs;
    s.Remember(stampUs);
    return Verdict::kFresh;
  }
  if (stampUs <= s.floor) return Verdict::kRepeat;
  for (uint64_t seen : s.recent)
    if (seen == stampUs) return Verdict::kRepeat;
  s.Remember(stampUs);
  return Verdict::kFresh;
}

void ReplayGuard::Forget(int64_t nowUs) {
  for (auto it = senders_.begin(); it != senders_.end();) {
    if (static_cast<int64_t>(std::min<uint64_t>(it->second.highest, INT64_MAX)) < nowUs - windowUs_)
      it = senders_.erase(it);
    else
      ++it;
  }
}

}  // namespace vendrake
