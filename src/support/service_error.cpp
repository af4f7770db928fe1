/*
 * Maps runtime error numbers to their usual descriptions and throws them as a ServiceError whose
 * source is the program's title. Any unlisted number, such as an object error, gets the generic
 * description.
 */
#include "support/service_error.h"

#include "support/config.h"

namespace vendrake {

std::string RuntimeErrorText(int32_t number) {
  switch (number) {
    case err::kInvalidProcedureCall:
      return "Invalid procedure call or argument";
    case err::kOverflow:
      return "Overflow";
    case err::kTypeMismatch:
      return "Type mismatch";
    case err::kDuplicateKey:
      return "This key is already associated with an element of this collection";
    default:
      return "Application-defined or object-defined error";
  }
}

void RaiseRuntimeError(int32_t number) {
  throw ServiceError(number, std::string(kAppTitle), RuntimeErrorText(number));
}

}  // namespace vendrake
