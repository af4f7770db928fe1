// How far what the network says may grow the census. Every peer on the LAN can name applications
// and machines, so without a bound one host could make the census, and every read-out of it, as
// large as it likes; and how many instances one machine can plausibly run, so that a count no
// machine runs is never summed into a total that caps decide by. The records of this machine
// itself are never held back by these bounds.
#pragma once

#include <cstdint>

namespace vendrake {

struct CensusBounds {
  // Defaults in the spirit of a LAN service-discovery cache: 4,096 applications, 1,024 machines
  // for each, 65,536 machine records in all (1,024 machines that each run 64 applications).
  static constexpr int32_t kDefaultApplications = 4096;
  static constexpr int32_t kDefaultMachinesPerApplication = 1024;
  static constexpr int32_t kDefaultMachineRecords = 65536;

  // The largest values a setting may raise them to. With every application name as long as a
  // datagram allows (each byte two bytes of UTF-8 on the bus) and every address 15 characters,
  // the census read-out of a census at these ceilings is about 8 MiB of application records plus
  // 6 MiB of machine records: well under the 32 MiB that the bus allows for one message.
  static constexpr int32_t kMaxApplications = 16384;
  static constexpr int32_t kMaxMachineRecords = 262144;

  // The most instances of one application that one machine is taken to run: every instance is a
  // client of the service with an object on its bus, so even a large machine runs far fewer.
  static constexpr int32_t kDefaultCount = 100000;

  int32_t applications = kDefaultApplications;
  int32_t machinesPerApplication = kDefaultMachinesPerApplication;
  int32_t machineRecords = kDefaultMachineRecords;
  int32_t count = kDefaultCount;

  // The highest total a summary may give: every machine the census holds for one application at
  // the highest count.
  int64_t HighestTotal() const { return int64_t{count} * machinesPerApplication; }
};

// The bounds set in the registry (CENSUS_MAX_APPLICATIONS, CENSUS_MAX_MACHINES_PER_APP,
// CENSUS_MAX_MACHINE_RECORDS, CENSUS_MAX_COUNT under Software\Orvane\Licenses). A missing,
// unreadable or non-positive value gives the default; a value above its ceiling gives the ceiling.
CensusBounds ReadCensusBounds();

}  // namespace vendrake
