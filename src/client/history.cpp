/*
 * Client calls to the service's history interface. Each method builds a call on the root path,
 * sends it on bus_ and unpacks the reply in signature order into plain structs. The static_asserts
 * pin those signatures to the contract, so a changed contract fails to compile here. Report sends
 * boundaries, an application list and the local flag. It then reads four arrays in order: steps,
 * unseen periods, caps and overdrafts. Instances and Running share ReadInstances, since their
 * records have the same layout.
 */
#include "vendrake/history.h"

#include <cstdlib>
#include <string_view>

#include "client/call.h"
#include "dbus/contract.h"

namespace vendrake {

using namespace detail;

namespace {

constexpr const char* kUnexpected = "unexpected history from the service";

void ReadInstances(sd_bus_message* m, std::vector<HistoryInstance>& list) {
  // Each record holds the application, handle, uid, user, pid, command, start and end ms, and how
  // it ended.
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(siususxxs)"), kUnexpected);
  const char* app = nullptr;
  const char* user = nullptr;
  const char* command = nullptr;
  const char* how = nullptr;
  // A single record is reused for every element, because each read sets all nine fields before it
  // is copied into the list.
  HistoryInstance r;
  while (Check(sd_bus_message_read(m, "(siususxxs)", &app, &r.Handle, &r.Uid, &user, &r.Pid, &command, &r.StartMs,
                                   &r.EndMs, &how),
               kUnexpected) > 0) {
    // The string pointers point into the message, so they are turned into strings before the next
    // read.
    r.Application = app;
    r.User = user;
    r.Command = command;
    r.How = how;
    list.push_back(r);
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
}

}  // namespace

static_assert(std::string_view(contract::kHistoryReport.in) == "ax" "as" "b" &&
                  std::string_view(contract::kHistoryReport.out) == "a(siidxx)" "a(xx)" "a(si)" "a(sixxi)",
              "Report sends boundaries, applications and local, and reads steps, unseen, caps, overdrafts");
static_assert(std::string_view(contract::kHistoryInstances.out) == "a(siususxxs)" &&
                  std::string_view(contract::kHistoryRunning.out) == "a(siususxxs)",
              "Instances and Running read the same records");
static_assert(std::string_view(contract::kHistoryStatus.out) == "sbs", "Status reads file, recording, fault");
static_assert(std::string_view(contract::kHistoryExtent.out) == "xas",
              "Extent reads first record, applications");

HistoryReport History::Report(const std::vector<int64_t>& boundaries, const std::vector<std::string>& applications,
                              bool local) const {
  Message call = NewMethodCall(bus_, contract::kRootPath, contract::kHistoryInterface, contract::kHistoryReport.name);
  // The boundaries go as one raw int64 array whose length is given in bytes, so three boundaries
  // are 24 bytes.
  Check(sd_bus_message_append_array(call.get(), 'x', boundaries.data(), boundaries.size() * sizeof(int64_t)),
        "cannot build a method call");
  // The names are appended one by one into a string array, so an empty vector sends an empty
  // array.
  Check(sd_bus_message_open_container(call.get(), SD_BUS_TYPE_ARRAY, "s"), "cannot build a method call");
  for (const std::string& app : applications) {
    Check(sd_bus_message_append(call.get(), "s", app.c_str()), "cannot build a method call");
  }
  Check(sd_bus_message_close_container(call.get()), "cannot build a method call");
  // The 'b' code takes an int, hence 1 or 0.
  Check(sd_bus_message_append(call.get(), "b", local ? 1 : 0), "cannot build a method call");
  Message reply = CallMethod(bus_, call);
  sd_bus_message* m = reply.get();

  HistoryReport report;
  // Boundaries are copied from the request, not read from the reply.
  report.Boundaries = boundaries;
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(siidxx)"), kUnexpected);
  // name is reused for the string field of all four arrays, and each value is copied out right
  // after its read.
  const char* name = nullptr;
  HistoryStep step;
  // Each step carries application, step index, peak, average, in-use ms and seen ms, read into one
  // reused struct.
  while (Check(sd_bus_message_read(m, "(siidxx)", &name, &step.Step, &step.Peak, &step.Average, &step.InUseMs,
                                   &step.SeenMs),
               kUnexpected) > 0) {
    step.Application = name;
    report.Steps.push_back(step);
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(xx)"), kUnexpected);
  HistoryPeriod period;
  // Each period is a begin and end in ms where the service has no record.
  while (Check(sd_bus_message_read(m, "(xx)", &period.BeginMs, &period.EndMs), kUnexpected) > 0) {
    report.Unseen.push_back(period);
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(si)"), kUnexpected);
  HistoryCap cap;
  // Each cap is an application and its cap.
  while (Check(sd_bus_message_read(m, "(si)", &name, &cap.Cap), kUnexpected) > 0) {
    cap.Application = name;
    report.Caps.push_back(cap);
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sixxi)"), kUnexpected);
  HistoryOverdraft o;
  // Each overdraft is an application, its cap, begin and end ms, and the peak reached.
  while (Check(sd_bus_message_read(m, "(sixxi)", &name, &o.Cap, &o.BeginMs, &o.EndMs, &o.Peak), kUnexpected) > 0) {
    o.Application = name;
    report.Overdrafts.push_back(o);
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
  return report;
}

std::vector<HistoryInstance> History::Instances(int64_t sinceMs, int64_t untilMs) const {
  Message call = NewMethodCall(bus_, contract::kRootPath, contract::kHistoryInterface, contract::kHistoryInstances.name);
  // The window goes as two int64 values, since first and until second.
  Check(sd_bus_message_append(call.get(), "xx", sinceMs, untilMs), "cannot build a method call");
  Message reply = CallMethod(bus_, call);
  std::vector<HistoryInstance> list;
  ReadInstances(reply.get(), list);
  return list;
}

std::vector<HistoryInstance> History::Running() const {
  Message reply = CallMethod(bus_, NewMethodCall(bus_, contract::kRootPath, contract::kHistoryInterface, contract::kHistoryRunning.name));
  std::vector<HistoryInstance> list;
  ReadInstances(reply.get(), list);
  return list;
}

HistoryStatus History::Status() const {
  Message reply = CallMethod(bus_, NewMethodCall(bus_, contract::kRootPath, contract::kHistoryInterface, contract::kHistoryStatus.name));
  const char* file = nullptr;
  int recording = 0;
  const char* fault = nullptr;
  Check(sd_bus_message_read(reply.get(), "sbs", &file, &recording, &fault), kUnexpected);
  // The recording flag arrives as an int from the 'b' code and becomes a bool.
  return {file, recording != 0, fault};
}

HistoryExtent History::Extent() const {
  Message reply = CallMethod(bus_, NewMethodCall(bus_, contract::kRootPath, contract::kHistoryInterface,
                                                 contract::kHistoryExtent.name));
  HistoryExtent extent;
  Check(sd_bus_message_read(reply.get(), "x", &extent.FirstMs), kUnexpected);
  char** names = nullptr;
  // sd_bus_message_read_strv hands back a NULL-terminated array of allocated strings owned by the
  // caller. Each string is copied into Applications and freed, then the array itself is freed.
  Check(sd_bus_message_read_strv(reply.get(), &names), kUnexpected);
  // The null check covers a names pointer the read left unset.
  for (char** n = names; n != nullptr && *n != nullptr; ++n) {
    extent.Applications.emplace_back(*n);
    free(*n);
  }
  free(names);
  return extent;
}

}  // namespace vendrake
