// Holds sealed datagrams against the receiver's clock and against what each sender sent before. A
// sealed datagram carries its sender's time stamp, which rises with every datagram the sender
// seals: one older than the window, or further ahead than it (clocks apart), is stale; one whose
// stamp was already taken from that sender is a repeat. What a sender sent within the window is
// remembered closely enough to tell a late datagram that was never taken from a repeat.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace vendrake {

class ReplayGuard {
 public:
  enum class Verdict { kFresh, kRepeat, kStale };

  // The window in microseconds either side of the receiver's clock.
  explicit ReplayGuard(int64_t windowUs = 30'000'000) : windowUs_(windowUs) {}
  void SetWindow(int64_t windowUs) { windowUs_ = windowUs; }
  int64_t WindowUs() const { return windowUs_; }

  // Takes the stamp of a datagram that opened, from sender (the address it came from), at nowUs
  // on the receiver's clock. Fresh stamps are remembered.
  Verdict Take(uint32_t sender, uint64_t stampUs, int64_t nowUs);
  // Forgets the senders that sent nothing within the window: anything they sent before is stale.
  void Forget(int64_t nowUs);
  size_t Senders() const { return senders_.size(); }
  void Clear() { senders_.clear(); }

  // Stamps below a sender's highest that are remembered one by one: a datagram overtaken by up to
  // this many later ones of its sender is still taken.
  static constexpr size_t kRecent = 64;

 private:
  struct Sender {
    uint64_t highest = 0;
    // Every stamp at or below floor counts as taken: it was taken and then forgotten, or lies
    // below one that was.
    uint64_t floor = 0;
    std::array<uint64_t, kRecent> recent{};
    size_t next = 0;
    void Remember(uint64_t stamp);
  };

  int64_t windowUs_;
  std::unordered_map<uint32_t, Sender> senders_;
};

}  // namespace vendrake
