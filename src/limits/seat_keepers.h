// The one place where the service's seat keeper is chosen, from what a keeper may need of the
// service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "limits/seat_keeper.h"

namespace vendrake {

struct SeatKeeperNeeds {
  // The census's network count of an application now, this machine's instances in it.
  std::function<int32_t(std::string_view application)> count;
  // The cap of an application as the settings hold it now.
  std::function<std::optional<int32_t>(std::string_view application)> capOf;
  // Seconds on a monotonic clock.
  std::function<double()> clock;
  // Runs work on the service's thread after the present call has returned.
  std::function<void(std::function<void()>)> defer;
};

// The census's keeper (the default).
std::unique_ptr<SeatKeeper> ChooseSeatKeeper(const SeatKeeperNeeds& needs);

}  // namespace vendrake
