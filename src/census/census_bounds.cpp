/*
 * Reads the four census bounds from the Licenses key in the registry. Each value falls back to its
 * default when it is missing, unreadable or below 1, and is clipped to its ceiling.
 */
#include "census/census_bounds.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "support/config.h"
#include "support/registry.h"

namespace vendrake {
namespace {

int32_t ReadBound(std::string_view valueName, int32_t fallback, int32_t ceiling) {
  int32_t value = 0;
  try {
    // The default is passed to GetRegValue, so a missing value yields the fallback. A text that
    // ToInt32 cannot convert throws and is caught below.
    value = ToInt32(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, valueName, RegVariant{fallback}));
  } catch (...) {
    // A text that holds no number: the default, as for a value that is missing.
    return fallback;
  }
  // Zero or a negative number gives the default. A value that is too large is clipped: for
  // example, 300000 machine records becomes 262144.
  if (value < 1) return fallback;
  return std::min(value, ceiling);
}

}  // namespace

CensusBounds ReadCensusBounds() {
  CensusBounds bounds;
  bounds.applications = ReadBound(kCensusMaxApplicationsValue, CensusBounds::kDefaultApplications,
                                  CensusBounds::kMaxApplications);
  // The per-application limit shares the ceiling of all machine records, since there is no
  // separate ceiling for it.
  bounds.machinesPerApplication =
      ReadBound(kCensusMaxMachinesPerAppValue, CensusBounds::kDefaultMachinesPerApplication,
                CensusBounds::kMaxMachineRecords);
  bounds.machineRecords = ReadBound(kCensusMaxMachineRecordsValue, CensusBounds::kDefaultMachineRecords,
                                    CensusBounds::kMaxMachineRecords);
  bounds.count =
      ReadBound(kCensusMaxCountValue, CensusBounds::kDefaultCount, std::numeric_limits<int32_t>::max());
  return bounds;
}

}  // namespace vendrake
