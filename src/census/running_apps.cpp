#include "census/running_apps.h"

namespace vendrake {

void RunningApps::Add(std::string_view appName) {
  if (records_.Contains(appName)) return;
  auto record = std::make_shared<RunningApp>();
  record->Name = std::string(appName);
  // An empty name is a key like any other: a peer that sends one gets it counted, not refused.
  records_.Add(appName, std::move(record));
}

}  // namespace vendrake
