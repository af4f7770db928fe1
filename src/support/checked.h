// Arithmetic on counts and handles: 32-bit signed, failing with the overflow error instead of wrapping.
#pragma once

#include <cstdint>

#include "support/service_error.h"

namespace vendrake {

inline int32_t CheckedAdd(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_add_overflow(a, b, &r)) RaiseRuntimeError(err::kOverflow);
  return r;
}

inline int32_t CheckedSub(int32_t a, int32_t b) {
  int32_t r;
  if (__builtin_sub_overflow(a, b, &r)) RaiseRuntimeError(err::kOverflow);
  return r;
}

}  // namespace vendrake
