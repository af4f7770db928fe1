// Text replacement as the system's templates use it.
#pragma once

#include <string>
#include <string_view>

namespace vendrake {

// Replaces every occurrence of from, scanning left to right; a replacement is not scanned again.
inline std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

}  // namespace vendrake
