// A simulated machine's own counts, as its life list would give them: the applications in the
// order they were first filed, names compared as they are (the simulator spells each one way).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "census/local_counts.h"

namespace vendrake::sim {

class SimLocalCounts : public LocalCounts {
 public:
  using LocalCounts::LocalCount;
  void Set(std::string_view appName, int32_t count) {
    for (auto it = counts_.begin(); it != counts_.end(); ++it) {
      if (it->first != appName) continue;
      if (count == 0)
        counts_.erase(it);
      else
        it->second = count;
      return;
    }
    if (count != 0) counts_.emplace_back(std::string(appName), count);
  }
  const std::vector<std::pair<std::string, int32_t>>& Counts() const { return counts_; }

  int32_t LocalCount(std::string_view appName) const override {
    for (const auto& [name, count] : counts_)
      if (name == appName) return count;
    return 0;
  }
  int32_t LocalApplications() const override { return static_cast<int32_t>(counts_.size()); }
  void ForEachLocalCount(const std::function<void(std::string_view, int32_t)>& visit) const override {
    for (const auto& [name, count] : counts_) visit(name, count);
  }

 private:
  std::vector<std::pair<std::string, int32_t>> counts_;
};

}  // namespace vendrake::sim
