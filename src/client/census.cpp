#include "vendrake/census.h"

#include "client/call.h"
#include "client/names.h"

namespace vendrake {

using namespace client;

namespace {

void ReadMachines(sd_bus_message* m, std::vector<MachineCount>& machines) {
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(si)"), "unexpected census from the service");
  const char* address = nullptr;
  int32_t count = 0;
  while (Check(sd_bus_message_read(m, "(si)", &address, &count), "unexpected census from the service") > 0) {
    machines.push_back({address, count});
  }
  Check(sd_bus_message_exit_container(m), "unexpected census from the service");
}

void ReadApplications(sd_bus_message* m, std::vector<ApplicationCount>& applications) {
  const char* what = "unexpected census from the service";
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sia(si))"), what);
  while (Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_STRUCT, "sia(si)"), what) > 0) {
    const char* name = nullptr;
    ApplicationCount app;
    Check(sd_bus_message_read(m, "si", &name, &app.NetCount), what);
    app.Name = name;
    ReadMachines(m, app.Machines);
    Check(sd_bus_message_exit_container(m), what);
    applications.push_back(std::move(app));
  }
  Check(sd_bus_message_exit_container(m), what);
}

}  // namespace

CensusSnapshot Snapshot(const Bus& bus) {
  Message reply = CallMethod(bus, NewMethodCall(bus, kRootPath, kCensusInterface, "Snapshot"));
  sd_bus_message* m = reply.get();
  const char* what = "unexpected census from the service";
  CensusSnapshot census;
  ReadApplications(m, census.Applications);
  const char* address = nullptr;
  int running = 0;
  Check(sd_bus_message_read(m, "sbi", &address, &running, &census.RequestCountdown), what);
  census.LocalAddress = address;
  census.Running = running != 0;
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "s"), what);
  const char* counter = nullptr;
  while (Check(sd_bus_message_read(m, "s", &counter), what) > 0) census.Counters.emplace_back(counter);
  Check(sd_bus_message_exit_container(m), what);
  return census;
}

}  // namespace vendrake
