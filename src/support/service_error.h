// The system's numbered error, as it travels from the procedure that raises it to the client.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vendrake {

// Error numbers of the runtime that the system raises itself.
namespace err {
inline constexpr int32_t kInvalidProcedureCall = 5;  // "Invalid procedure call or argument"
inline constexpr int32_t kOverflow = 6;              // "Overflow"
inline constexpr int32_t kTypeMismatch = 13;         // "Type mismatch"
inline constexpr int32_t kDuplicateKey =
    457;  // "This key is already associated with an element of this collection"
// The object-error base: application errors are this plus a resource text id.
inline constexpr int32_t kObjectErrorBase = static_cast<int32_t>(0x80040000u);
}  // namespace err

// One error record: what a caller receives when a procedure fails. Every failure the system
// reports to its callers travels as this one exception type.
class ServiceError : public std::exception {
 public:
  ServiceError(int32_t number, std::string source, std::string description, std::string helpFile = {},
               int32_t helpContext = 0)
      : number(number),
        source(std::move(source)),
        description(std::move(description)),
        helpFile(std::move(helpFile)),
        helpContext(helpContext) {}

  const char* what() const noexcept override { return description.c_str(); }

  int32_t number;
  std::string source;
  std::string description;
  std::string helpFile;
  int32_t helpContext;
};

// The usual description of a runtime error number ("Overflow" for 6, ...); an unknown number
// gives "Application-defined or object-defined error".
std::string RuntimeErrorText(int32_t number);

// Raises a runtime error with its usual description; the source is the program's title.
[[noreturn]] void RaiseRuntimeError(int32_t number);

}  // namespace vendrake
