#include "support/error_track.h"

#include <cstdio>

#include "support/config.h"

namespace vendrake {

namespace {

// Replaces every occurrence of from, scanning left to right; a replacement is not scanned again.
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
    s.replace(p, from.size(), to);
  return s;
}

// Fills {0}, {1}, ... one parameter after another on the growing text, so that a value holding a
// later placeholder is filled again when that placeholder's turn comes.
std::string FillPlaceholders(std::string s, const std::vector<std::string>& params) {
  for (size_t i = 0; i < params.size(); ++i)
    s = ReplaceAll(std::move(s), "{" + std::to_string(i) + "}", params[i]);
  return s;
}

}  // namespace

std::string FormatTextList(std::string_view tmpl, const std::vector<std::string>& params) {
  return FillPlaceholders(ReplaceAll(std::string(tmpl), "\\n", "\r\n"), params);
}

std::string AppendErrTrack(std::string_view description, std::string_view procName) {
  // Built by plain concatenation: the description and the name are taken as they are, so that a
  // placeholder in a description never receives the procedure name.
  size_t p = description.find("<-");
  std::string result;
  if (p == std::string_view::npos) {
    result.append(description).append("\r\n\r\nErrTrack: <-").append(procName).append("()");
  } else {
    result.append(description.substr(0, p))
        .append("<-")
        .append(procName)
        .append(" ")
        .append(description.substr(p));
  }
  return result;
}

void RaiseAppError(std::string_view procName, int32_t number, const std::vector<std::string>& params,
                   const ServiceError* current) {
  std::string source = current != nullptr ? current->source : std::string();
  // The resource text id: the number less the object-error base, on 32-bit signed integers.
  int32_t id =
      static_cast<int32_t>(static_cast<uint32_t>(number) - static_cast<uint32_t>(err::kObjectErrorBase));
  std::string desc = std::string(kAppTitle) + "->" + std::string(procName) + "()\r\n";
  desc += FormatResText(kResNumberLine, {HexNumber(number)});
  desc += " - ";
  desc += FormatTextList(GetResText(std::to_string(id)), params);
  desc = AppendErrTrack(desc, source + "." + std::string(procName));
  throw ServiceError(number, std::string(kAppTitle), std::move(desc));
}

void ErrTrack(const ServiceError& current, std::string_view procName) {
  throw ServiceError(current.number, current.source, AppendErrTrack(current.description, procName),
                     current.helpFile, current.helpContext);
}

std::string HexNumber(int32_t number) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(static_cast<uint32_t>(number)));
  return buf;
}

}  // namespace vendrake
