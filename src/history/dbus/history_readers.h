// Who reads whose instances. The history holds every local user's command lines, and a command
// line can carry what its user typed in confidence; so a caller of Running and Instances sees the
// whole record of its own instances only, and of other users' instances the application, the user,
// the start and the end. Root and the members of the readers' group (the registry's
// HistoryReadersGroup, "vendrake" by default) see every record whole. The caller is known by the
// bus's word for its user id; a caller the bus cannot name sees no one's private fields.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "history/history_types.h"

namespace vendrake::history {

inline constexpr std::string_view kHistoryReadersGroupValue = "HistoryReadersGroup";
inline constexpr std::string_view kDefaultHistoryReadersGroup = "vendrake";

// The readers' group by name: the text value under Software\Orvane, read afresh at every call;
// the default when it is missing, empty or not text.
std::string HistoryReadersGroupSetting();

// Whether uid reads every user's instances whole: root, or a member of group (its primary group
// or a supplementary one, as getgrouplist gives them). A group that does not exist has no members.
bool ReadsEveryInstance(uint32_t uid, const std::string& group);

// How the adaptor learns who calls.
struct Readers {
  // The user id of the caller with this unique bus name, none when the bus cannot say.
  std::function<std::optional<uint32_t>(const QString& sender)> callerUid;
  // Whether a user reads every instance whole.
  std::function<bool(uint32_t uid)> readsAll;

  // The caller's uid asked of the bus (GetConnectionUnixUser); the readers by the setting.
  static Readers On(const QDBusConnection& bus);
};

// What one caller may see.
struct Viewer {
  std::optional<uint32_t> uid;  // none: a caller the bus could not name
  bool readsAll = false;

  static Viewer Of(const Readers& readers, const QString& sender);
  // Whether the record of an instance of owner shows whole to this viewer.
  bool SeesWhole(uint32_t owner) const { return readsAll || (uid && *uid == owner); }
};

// The record as viewer may see it: whole, or with its handle, process and command line left out
// (0 and empty) where it belongs to another user.
void ShowTo(const Viewer& viewer, InstanceRecord& record);

}  // namespace vendrake::history
