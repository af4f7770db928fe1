// Error tracking: application errors built from resource texts, the ErrTrack chain in an error's
// description, and the placeholder formatter used for log texts and messages.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/service_error.h"

namespace vendrake {

// Text form of a parameter: strings as they are, integers in decimal.
inline std::string ToText(std::string_view s) { return std::string(s); }
inline std::string ToText(const char* s) { return std::string(s); }
inline std::string ToText(const std::string& s) { return s; }
template <std::integral I>
std::string ToText(I value) {
  return std::to_string(value);
}

// Fills {0}, {1}, ... of the template in order, after turning every backslash-n into CR LF.
std::string FormatTextList(std::string_view tmpl, const std::vector<std::string>& params);

template <class... Args>
std::string FormatText(std::string_view tmpl, const Args&... args) {
  return FormatTextList(tmpl, std::vector<std::string>{ToText(args)...});
}

// Adds ProcName to the ErrTrack chain of a description.
std::string AppendErrTrack(std::string_view description, std::string_view procName);

// Raises application error Number (object-error base + resource text id) with the program's title
// as Source. current is the error being handled when the call is made (none outside a handler):
// its Source starts the chain.
[[noreturn]] void RaiseAppError(std::string_view procName, int32_t number,
                                const std::vector<std::string>& params,
                                const ServiceError* current = nullptr);

// Passes the error being handled on to the caller, with procName added to its chain.
[[noreturn]] void ErrTrack(const ServiceError& current, std::string_view procName);

// Upper-case hexadecimal without prefix or leading zeros (80040204 for 0x80040204).
std::string HexNumber(int32_t number);

}  // namespace vendrake
