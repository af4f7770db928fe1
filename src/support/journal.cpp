#include "support/journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <cstdlib>
#include <mutex>

namespace vendrake::journal {
namespace {

struct State {
  std::mutex mutex;
  Sink sink;
};

State& Shared() {
  static State* state = new State;
  return *state;
}

bool UnderSystemd() {
  static const bool under = std::getenv("JOURNAL_STREAM") != nullptr || std::getenv("INVOCATION_ID") != nullptr;
  return under;
}

// Field names are upper-case letters, digits and "_"; anything else becomes "_".
std::string FieldName(std::string_view name) {
  std::string out = "VENDRAKE_";
  for (char c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ? c : '_';
  }
  return out;
}

}  // namespace

bool Enabled() {
  if (UnderSystemd()) return true;
  std::lock_guard lock(Shared().mutex);
  return static_cast<bool>(Shared().sink);
}

std::vector<std::string> Entry(int priority, std::string_view event, std::string_view message, const Fields& fields) {
  std::vector<std::string> entry;
  entry.push_back("MESSAGE=" + std::string(message));
  entry.push_back("PRIORITY=" + std::to_string(priority));
  entry.push_back("SYSLOG_IDENTIFIER=vendrake");
  entry.push_back("VENDRAKE_EVENT=" + std::string(event));
  for (const auto& [name, value] : fields) entry.push_back(FieldName(name) + "=" + value);
  return entry;
}

void Write(int priority, std::string_view event, std::string_view message, const Fields& fields) {
  Sink sink;
  {
    std::lock_guard lock(Shared().mutex);
    sink = Shared().sink;
  }
  if (!sink && !UnderSystemd()) return;
  try {
    std::vector<std::string> entry = Entry(priority, event, message, fields);
    if (sink) {
      sink(entry);
      return;
    }
    // Values may hold any bytes, new lines among them: the journal takes each field whole.
    std::vector<iovec> parts;
    for (std::string& field : entry) parts.push_back({field.data(), field.size()});
    sd_journal_sendv(parts.data(), static_cast<int>(parts.size()));
  } catch (...) {
    // The journal is a second record beside the trace log: it never stops the service.
  }
}

void SetSinkForTesting(Sink sink) {
  std::lock_guard lock(Shared().mutex);
  Shared().sink = std::move(sink);
}

}  // namespace vendrake::journal
