/*
 * Builds the census's seat keeper, the only one chosen, from the service's needs.
 */
#include "limits/seat_keepers.h"

#include "limits/census_seat_keeper.h"

namespace vendrake {

std::unique_ptr<SeatKeeper> ChooseSeatKeeper(const SeatKeeperNeeds& needs) {
  return std::make_unique<CensusSeatKeeper>(needs.count, needs.capOf, needs.clock, needs.defer);
}

}  // namespace vendrake
