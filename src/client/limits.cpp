/*
 * Reads the service's per-application caps and its line of waiting starts over the Census
 * interface, and fetches the metrics text. Limits and WaitingStarts turn an UnknownMethod error
 * from an older service into an empty result instead of a failure. Replies are unpacked in the
 * signature order fixed by the static_asserts, with a negative cap or uid on the wire standing for
 * none. CensusLimits::Find searches the entries read with ASCII-only case folding.
 */
#include "vendrake/limits.h"

#include <string_view>

#include "client/call.h"
#include "dbus/contract.h"
#include "vendrake/metrics.h"

namespace vendrake {

using namespace detail;

namespace {

constexpr const char* kUnexpected = "unexpected limits from the service";

// Letter case is folded for ASCII letters only, as the census folds it.
bool EqualFolded(std::string_view a, std::string_view b) {
  // Folding maps one byte to one byte, so strings of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Bytes outside A-Z, non-ASCII UTF-8 bytes included, compare unchanged: "CAD" matches "cad",
    // but "Ärzte" and "ärzte" differ.
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

}  // namespace

static_assert(std::string_view(contract::kLimits.out) == "s" "a(sibttd)",
              "Limits reads the action, then (name, cap, overdraft, refused, overdrafts, seconds)");
static_assert(std::string_view(contract::kMetrics.out) == "s", "Metrics reads one text");

const ApplicationLimit* CensusLimits::Find(std::string_view application) const {
  for (const ApplicationLimit& limit : Applications) {
    // The first matching entry wins; the pointer points into Applications and is valid only while
    // that vector is left unchanged.
    if (EqualFolded(limit.Name, application)) return &limit;
  }
  return nullptr;
}

CensusLimits Limits(const Bus& bus) {
  CensusLimits limits;
  Message reply;
  try {
    reply = CallMethod(bus, NewMethodCall(bus, contract::kRootPath, contract::kCensusInterface,
                                          contract::kLimits.name));
  } catch (const Error& e) {
    // A service from before limits: it has none.
    if (e.Name == "org.freedesktop.DBus.Error.UnknownMethod") return limits;
    throw;
  }
  sd_bus_message* m = reply.get();
  const char* action = nullptr;
  Check(sd_bus_message_read(m, "s", &action), kUnexpected);
  limits.Action = action;
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(sibttd)"), kUnexpected);
  for (;;) {
    const char* name = nullptr;
    int32_t cap = -1;
    // sd-bus reads a D-Bus boolean into an int, not a bool.
    int overdraft = 0;
    ApplicationLimit limit;
    // The last three fields go straight into limit; a read of 0 means the array has ended.
    if (Check(sd_bus_message_read(m, "(sibttd)", &name, &cap, &overdraft, &limit.RefusedStarts,
                                  &limit.Overdrafts, &limit.OverdraftSeconds),
              kUnexpected) == 0) {
      break;
    }
    limit.Name = name;
    // For example, ("cad", 5, ...) sets Cap to 5, while ("cad", -1, ...) leaves Cap empty.
    if (cap >= 0) limit.Cap = cap;
    limit.Overdraft = overdraft != 0;
    limits.Applications.push_back(std::move(limit));
  }
  Check(sd_bus_message_exit_container(m), kUnexpected);
  return limits;
}

std::vector<WaitingStart> WaitingStarts(const Bus& bus) {
  static_assert(std::string_view(contract::kLine.out) == "a(ssiut)",
                "Line reads (application, client, uid, place, waited ms)");
  std::vector<WaitingStart> line;
  Message reply;
  try {
    reply = CallMethod(bus, NewMethodCall(bus, contract::kRootPath, contract::kCensusInterface, contract::kLine.name));
  } catch (const Error& e) {
    if (e.Name == "org.freedesktop.DBus.Error.UnknownMethod") return line;
    throw;
  }
  sd_bus_message* m = reply.get();
  constexpr const char* kBad = "unexpected line from the service";
  Check(sd_bus_message_enter_container(m, SD_BUS_TYPE_ARRAY, "(ssiut)"), kBad);
  for (;;) {
    const char* application = nullptr;
    const char* client = nullptr;
    // A negative uid on the wire means the bus did not tell the client's user, so Uid stays empty.
    int32_t uid = -1;
    WaitingStart w;
    if (Check(sd_bus_message_read(m, "(ssiut)", &application, &client, &uid, &w.Place, &w.WaitedMs), kBad) == 0)
      break;
    w.Application = application;
    w.Client = client;
    if (uid >= 0) w.Uid = static_cast<uint32_t>(uid);
    line.push_back(std::move(w));
  }
  Check(sd_bus_message_exit_container(m), kBad);
  return line;
}

std::string Metrics(const Bus& bus) {
  // Unlike Limits and WaitingStarts, no UnknownMethod error is caught here, so a service without
  // this method makes the call throw.
  Message reply =
      CallMethod(bus, NewMethodCall(bus, contract::kRootPath, contract::kCensusInterface, contract::kMetrics.name));
  const char* text = nullptr;
  // The read signature comes from the contract, which the static_assert above pins to one string.
  Check(sd_bus_message_read(reply.get(), contract::kMetrics.out, &text), "unexpected metrics from the service");
  return text;
}

}  // namespace vendrake
