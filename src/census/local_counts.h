// What runs at this machine, as the census needs to know it: the applications filed here and the
// number of live clients of each. The life list holds these counts and is their authority; the
// census's own records are copies of them, filed again from here whenever the census is cleared,
// and this machine's answers to its peers are built from here.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace vendrake {

class LocalCounts {
 public:
  virtual ~LocalCounts() = default;

  // The instances of the application filed at this machine (letter case ignored); 0 when none.
  virtual int32_t LocalCount(std::string_view appName) const = 0;
  // The same with HashFoldedKey(appName) at hand, as the census keeps it with every record: the
  // answers look up every application of the census, and need not hash each name twice.
  virtual int32_t LocalCount(std::string_view appName, uint64_t foldedKeyHash) const {
    (void)foldedKeyHash;
    return LocalCount(appName);
  }
  // The number of applications with an entry here (an entry may hold no client).
  virtual int32_t LocalApplications() const = 0;
  // Calls visit with every application that has at least one instance here and its count, in the
  // order the applications were first filed.
  virtual void ForEachLocalCount(
      const std::function<void(std::string_view appName, int32_t count)>& visit) const = 0;
};

}  // namespace vendrake
