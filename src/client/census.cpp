/*
 * Fetches one census snapshot from the service and unpacks the reply into a CensusSnapshot.
 * Snapshot makes the call and then reads the reply strictly in signature order. First comes the
 * applications array, each entry with its nested machines array. Then come the local address, the
 * running flag and the request countdown, and last the counters dictionary. Every sd-bus result
 * passes through Check with kUnexpected, so a reply of another shape fails there rather than being
 * half read.
 */
#include "vendrake/census.h"

#include <cstring>
#include <string_view>

#include "client/call.h"
#include "dbus/contract.h"

namespace vendrake {

using namespace detail;

namespace {

constexpr const char* kUnexpected = "unexpected census from the service";

void ReadMachines(sd_bus_message* m, std::vector<MachineCount>& machines) {
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(si)"), kUnexpected);
  const char* address = nullptr;
  int32_t count = 0;
  // The read returns 0 once the array is used up, which ends the loop, and a negative result goes
  // to Check.
  while (Check(sd_bus_message_read(m, "(si)", &address, &count), kUnexpected) > 0) {
    machines.push_back({address, count});
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
}

void ReadApplications(sd_bus_message* m, std::vector<ApplicationCount>& applications) {
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sia(si))"), kUnexpected);
  // Each array element is a struct holding a name, a net count and its own machines array, so the
  // struct is entered, read in full, then exited before the next one.
  while (Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sia(si)"), kUnexpected) > 0) {
    const char* name = nullptr;
    ApplicationCount app;
    Check(sd_bus_message_read(m, "si", &name, &app.NetCount), kUnexpected);
    app.Name = name;
    ReadMachines(m, app.Machines);
    Check(sd_bus_message_exit_container(m), kUnexpected);
    applications.push_back(std::move(app));
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
}

// The counters by name; a name this library does not know is passed over, one it misses stays 0.
void ReadCounters(sd_bus_message* m, MessageCounters& counters) {
  // Pairs each contract counter name with a pointer to its field, so the loop below can set the
  // matching member by name.
  const struct {
    const char* name;
    int64_t MessageCounters::*field;
  } kFields[] = {
      {contract::kAppReqSent, &MessageCounters::AppReqSent},
      {contract::kAppReqAnswered, &MessageCounters::AppReqAnswered},
      {contract::kAppInfSent, &MessageCounters::AppInfSent},
      {contract::kAppReqReceived, &MessageCounters::AppReqReceived},
      {contract::kAppResReceived, &MessageCounters::AppResReceived},
      {contract::kAppInfReceived, &MessageCounters::AppInfReceived},
  };
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "{sx}"), kUnexpected);
  const char* name = nullptr;
  int64_t value = 0;
  while (Check(sd_bus_message_read(m, "{sx}", &name, &value), kUnexpected) > 0) {
    for (const auto& f : kFields) {
      // There is no break, so if the dictionary holds a name twice, the later value wins:
      // kAppReqSent 5 and then 7 leaves AppReqSent at 7.
      if (std::strcmp(name, f.name) == 0) counters.*f.field = value;
    }
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
}

}  // namespace

// If the contract's reply signature changes, compilation stops here until the reads in Snapshot
// follow it.
static_assert(std::string_view(contract::kSnapshot.out) == "a(sia(si))" "sbi" "a{sx}",
              "Snapshot reads applications, then address, running and countdown, then the counters");

CensusSnapshot Snapshot(const Bus& bus) {
  Message reply = CallMethod(
      bus, NewMethodCall(bus, contract::kRootPath, contract::kCensusInterface, contract::kSnapshot.name));
  sd_bus_message* m = reply.get();
  CensusSnapshot census;
  ReadApplications(m, census.Applications);
  const char* address = nullptr;
  int running = 0;
  // The 'b' code reads into an int, so running is converted to bool afterwards.
  Check(sd_bus_message_read(m, "sbi", &address, &running, &census.RequestCountdown), kUnexpected);
  census.LocalAddress = address;
  census.Running = running != 0;
  ReadCounters(m, census.Counters);
  return census;
}

}  // namespace vendrake
