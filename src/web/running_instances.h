// This machine's running instances as the census page shows them where WEB_SHOW_USERS allows it:
// who runs what and since when. The user name and the command line are read from the system when
// the instance starts (the command line's secrets masked as the history masks them), so the page
// reads nothing from /proc while it is written.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "service/service.h"
#include "web/page_data.h"

namespace vendrake::web {

class RunningInstances final : public ServiceObserver {
 public:
  explicit RunningInstances(Service& service);
  ~RunningInstances() override;

  // In the order they started.
  std::vector<RunningInstance> Now() const;

  void OnInstanceStarted(const InstanceInfo& instance) override;
  void OnInstanceEnded(const InstanceInfo& instance) override;
  void OnServiceStopped() override { running_.clear(); }

 private:
  Service& service_;
  // By the client's bus name and the life list's handle; ordered by when they started.
  std::map<std::pair<std::string, int32_t>, std::pair<uint64_t, RunningInstance>> running_;
  uint64_t started_ = 0;
};

}  // namespace vendrake::web
