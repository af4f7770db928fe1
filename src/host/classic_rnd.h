// The runtime's classic pseudo-random generator, never seeded: a 24-bit linear congruential
// sequence x := (x * 0x43FD43FD + 0xC39EC3) mod 2^24 from x = 0x50000, each value x / 2^24 as a
// single-precision number in [0, 1). Every new process therefore draws the same sequence
// (0.7055475, 0.5334240, 0.5795186, ...).
#pragma once

#include <cstdint>

namespace vendrake {

class ClassicRnd {
 public:
  static constexpr uint32_t kInitialSeed = 0x50000;

  float Next() {
    seed_ = (seed_ * kMultiplier + kIncrement) & kMask;
    return static_cast<float>(seed_) / static_cast<float>(kModulus);
  }

 private:
  static constexpr uint32_t kMultiplier = 0x43FD43FD;
  static constexpr uint32_t kIncrement = 0xC39EC3;
  static constexpr uint32_t kModulus = 1u << 24;
  static constexpr uint32_t kMask = kModulus - 1;
  uint32_t seed_ = kInitialSeed;
};

// The one generator of the process, shared by every caller.
ClassicRnd& ProcessRnd();

}  // namespace vendrake
