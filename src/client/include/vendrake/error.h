// The error a call to the Vendrake service can fail with. Errors of the service itself carry the
// system's error Number, Source and Description; failures of the bus (no service, time-out) carry
// Number 0, an empty Source and the bus's error name and message; failures on this side (no bus to
// connect to, a broken reply) carry Number 0 and the Source "vendrake-client".
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vendrake {

// Prefix of the D-Bus names of the service's errors; eight upper-case hex digits of Number follow.
inline constexpr std::string_view kServiceErrorPrefix = "com.orvane.Vendrake.Error.E";

class Error : public std::runtime_error {
 public:
  Error(std::string name, int32_t number, std::string source, std::string description)
      : std::runtime_error(description),
        Name(std::move(name)),
        Number(number),
        Source(std::move(source)),
        Description(std::move(description)) {}

  // True when the service raised the error (as opposed to the bus or this library).
  bool FromService() const { return ErrorNumberOf(Name).has_value(); }

  // The Number carried by a service error name, none for every other name.
  static std::optional<int32_t> ErrorNumberOf(std::string_view name);

  std::string Name;  // the D-Bus error name
  int32_t Number;    // the system's error number; 0 for bus failures
  std::string Source;
  std::string Description;
};

// The service refused to start an instance because its application already runs as many
// instances on the network as its cap allows, and the service is set to refuse such starts
// (LIMIT_ACTION refuse). Nothing was filed or sent; the Connection stays logged on and its
// StartNetworkValidation may be called again later, when an instance has ended. Thrown by every
// call that fails with the service's error 0x80040205, so a program tells a refusal from a failure
// with its own catch clause:
//
//   try {
//     instance.StartNetworkValidation();
//   } catch (const vendrake::StartRefused& refused) {
//     // try again later
//   }
class StartRefused : public Error {
 public:
  // The service's error number of a refused start: the object-error base 0x80040000 plus 517.
  static constexpr int32_t kNumber = static_cast<int32_t>(0x80040205u);

  StartRefused(std::string name, std::string source, std::string description)
      : Error(std::move(name), kNumber, std::move(source), std::move(description)) {}
};

// The names of the library's first releases, kept for one more release.
namespace client {
using Error [[deprecated("use vendrake::Error")]] = vendrake::Error;
[[deprecated("use vendrake::kServiceErrorPrefix")]] inline constexpr std::string_view kServiceErrorPrefix =
    vendrake::kServiceErrorPrefix;
}  // namespace client

}  // namespace vendrake
