// The service's global Public object: version and identification number, no log-on needed.
#pragma once

#include <string>

#include "vendrake/bus.h"

namespace vendrake {

class Public {
 public:
  explicit Public(Bus bus) : bus_(std::move(bus)) {}

  // Each throws Error.
  std::string GetVersion() const;  // e.g. "3.61.02"
  std::string Identify() const;    // a decimal number

 private:
  Bus bus_;
};

}  // namespace vendrake
