#include "ctl/error_text.h"

#include <cstdio>

#include "ctl/terminal_text.h"

namespace vendrake::ctl {

std::string OneLineText(const std::string& text) {
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;  // CR LF is one break
      c = ' ';
    }
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string ServiceWords(const std::string& description) {
  size_t number = description.find("Error number: ");
  size_t begin = number == std::string::npos ? std::string::npos : description.find(" - ", number);
  if (begin == std::string::npos) return TerminalSafe(OneLineText(description));
  begin += 3;
  size_t end = description.find("ErrTrack: ", begin);
  return TerminalSafe(
      OneLineText(description.substr(begin, end == std::string::npos ? std::string::npos : end - begin)));
}

namespace {

std::string g_busName;
std::string g_busHint;

// Errors of the bus that mean the service could not be reached there.
bool NotReached(const std::string& name) {
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name == "org.freedesktop.DBus.Error.NoReply" || name == "org.freedesktop.DBus.Error.Disconnected" ||
         name == "org.freedesktop.DBus.Error.UnknownObject" ||
         name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.freedesktop.DBus.Error.TimedOut" ||
         name == "org.freedesktop.DBus.Error.Spawn.ChildExited" ||
         name == "org.freedesktop.DBus.Error.Spawn.ExecFailed" ||
         name == "org.freedesktop.DBus.Error.FileNotFound" || name == "org.freedesktop.DBus.Error.NoServer" ||
         name == "org.freedesktop.DBus.Error.NotSupported";
}

std::string Hint() { return g_busHint.empty() ? std::string() : "; try " + g_busHint; }

std::string ErrorLine(const Error& error) {
  if (error.FromService()) {
    char number[16];
    std::snprintf(number, sizeof number, "0x%08X", static_cast<unsigned>(error.Number));
    std::string line = std::string("error ") + number;
    if (!error.Source.empty()) line += " from " + OneLineText(error.Source);
    return line + ": " + OneLineText(error.Description);
  }
  if (error.Name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
      error.Name == "org.freedesktop.DBus.Error.NameHasNoOwner") {
    return "the Vendrake service is not running on " + (g_busName.empty() ? "this bus" : g_busName) +
           " and cannot be started (" + OneLineText(error.Description) + ")" + Hint();
  }
  // An error of the bus names itself; one of the client library tells its own cause.
  std::string line = OneLineText(error.Description);
  if (error.Source.empty() && !error.Name.empty()) line += " (" + error.Name + ")";
  if (!g_busName.empty() && NotReached(error.Name)) line += " on " + g_busName + Hint();
  return line;
}

}  // namespace

void SetBusForErrors(std::string name, std::string hint) {
  g_busName = std::move(name);
  g_busHint = std::move(hint);
}

std::string DescribeError(const Error& error) {
  // A description carries application names of clients and peers, and the bus's messages repeat
  // what a client sent: never raw on a terminal.
  return TerminalSafe(ErrorLine(error));
}

}  // namespace vendrake::ctl
