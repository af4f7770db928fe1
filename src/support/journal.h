// The service's life events in the systemd journal, beside the trace log (whose lines stay as they
// are): start and stop, joining and leaving the exchange, refusals, overdrafts, a lost bus, the
// site link's state, a history file moved aside, settings that could not be read, and the census
// bounds reached (as often as the trace log writes them). Each entry has MESSAGE, PRIORITY,
// SYSLOG_IDENTIFIER=vendrake, VENDRAKE_EVENT (the event's name) and fields VENDRAKE_* of its own,
// so that `journalctl -u vendrake VENDRAKE_EVENT=start-refused` finds the refusals.
//
// Written only where the service runs under systemd (JOURNAL_STREAM or INVOCATION_ID in its
// environment, as systemd sets them); elsewhere nothing is sent and nothing changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrake::journal {

// syslog priorities
inline constexpr int kError = 3;
inline constexpr int kWarning = 4;
inline constexpr int kNotice = 5;
inline constexpr int kInfo = 6;

// A field's name without the VENDRAKE_ prefix (APPLICATION, CAP, ...), and its value.
using Fields = std::vector<std::pair<std::string, std::string>>;

// Whether entries are sent: under systemd, or with a sink set for tests.
bool Enabled();

// Sends one entry; does nothing when not Enabled. Never fails to its caller.
void Write(int priority, std::string_view event, std::string_view message, const Fields& fields = {});

// The entry's fields as the journal receives them, "NAME=value" each.
std::vector<std::string> Entry(int priority, std::string_view event, std::string_view message, const Fields& fields);

// Tests: entries go to sink instead of the journal (and are sent whatever the environment); an
// empty sink gives the journal back.
using Sink = std::function<void(const std::vector<std::string>& entry)>;
void SetSinkForTesting(Sink sink);

}  // namespace vendrake::journal
