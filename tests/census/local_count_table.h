// This machine's counts for tests, benchmarks and the fuzzer: what a life list would tell the census,
// set directly. Names compare without regard to letter case and keep the first spelling, as in the
// life list; a count of 0 takes the application out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "census/local_counts.h"
#include "support/keyed_collection.h"

namespace vendrake {

class LocalCountTable : public LocalCounts {
 public:
  using LocalCounts::LocalCount;
  void Set(std::string_view appName, int32_t count) {
    for (auto it = counts_.begin(); it != counts_.end(); ++it) {
      if (!EqualsFoldedKey(it->first, appName)) continue;
      if (count == 0)
        counts_.erase(it);
      else
        it->second = count;
      return;
    }
    if (count != 0) counts_.emplace_back(std::string(appName), count);
  }
  void Clear() { counts_.clear(); }

  int32_t LocalCount(std::string_view appName) const override {
    for (const auto& [name, count] : counts_)
      if (EqualsFoldedKey(name, appName)) return count;
    return 0;
  }
  int32_t LocalApplications() const override { return static_cast<int32_t>(counts_.size()); }
  void ForEachLocalCount(const std::function<void(std::string_view, int32_t)>& visit) const override {
    for (const auto& [name, count] : counts_)
      if (count > 0) visit(name, count);
  }

 private:
  std::vector<std::pair<std::string, int32_t>> counts_;
};

}  // namespace vendrake
