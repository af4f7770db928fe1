// The server's global utility object: the version text and an identification number. It needs no
// log-on, counts no instance and starts nothing.
#pragma once

#include <cstdint>
#include <string>

namespace vendrake {

// The identification number of a random value r in [0, 1) at secondsSinceMidnight:
// a := r * 100 + 1 and t := the seconds, both rounded half to even; (t XOR a) * 1000 + a. So the
// number modulo 1000 is a, and the number div 1000 is t XOR a.
int32_t IdentifyNumber(float r, float secondsSinceMidnight);

// Seconds since local midnight of the system clock, with fractions.
float SecondsSinceMidnight();

}  // namespace vendrake

namespace vendrake::host {

class Public {
 public:
  std::string GetVersion() const;
  // Draws the next value of the process-wide generator.
  std::string Identify() const;
};

}  // namespace vendrake::host
