/*
 * Decides who sees whole instance records. The readers' group name comes from a registry value,
 * membership is checked through the passwd and group databases, and Readers::On wraps both behind
 * closures that ask the bus for a caller's uid. Viewer::Of combines these for one sender, and
 * ShowTo blanks the private fields of a record the viewer may not see whole.
 */
#include "history/dbus/history_readers.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <algorithm>
#include <variant>
#include <vector>

#include "history/private_files.h"
#include "support/config.h"
#include "support/registry.h"

namespace vendrake::history {

std::string HistoryReadersGroupSetting() {
  // The empty RegVariant default is not a string, so a missing value falls through to the default
  // group.
  RegVariant value = GetRegValue(HKEY_LOCAL_MACHINE, kOrvaneKey, kHistoryReadersGroupValue, RegVariant{});
  if (const std::string* text = std::get_if<std::string>(&value); text != nullptr && !text->empty())
    return *text;
  return std::string(kDefaultHistoryReadersGroup);
}

bool ReadsEveryInstance(uint32_t uid, const std::string& groupName) {
  // Root reads everything without any group lookup.
  if (uid == 0) return true;
  std::optional<gid_t> readers = GroupNamed(groupName);
  if (!readers) return false;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when it has no limit; 16384 bytes is then the starting size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* user = nullptr;
  // ERANGE doubles the buffer and retries; any other error ends the loop, possibly with user still
  // null.
  while (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &user) == ERANGE)
    buffer.resize(buffer.size() * 2);
  // A uid without a name has no groups to be a member of.
  if (user == nullptr) return false;
  std::vector<gid_t> groups(32);
  int count = static_cast<int>(groups.size());
  // A too-small array makes getgrouplist fail and report the needed count. For 40 groups: the
  // first call fails with count 40, the array grows to max(40, 64) = 64, the retry succeeds, and
  // it is cut to 40.
  while (::getgrouplist(user->pw_name, user->pw_gid, groups.data(), &count) < 0) {
    groups.resize(static_cast<size_t>(std::max(count, static_cast<int>(groups.size()) * 2)));
    count = static_cast<int>(groups.size());
  }
  groups.resize(static_cast<size_t>(count));
  return std::find(groups.begin(), groups.end(), *readers) != groups.end();
}

Readers Readers::On(const QDBusConnection& bus) {
  Readers readers;
  // The lambda holds its own copy of the connection and asks the bus at every call; an empty
  // sender or a missing bus interface gives no uid.
  readers.callerUid = [bus](const QString& sender) -> std::optional<uint32_t> {
    QDBusConnectionInterface* daemon = bus.interface();
    if (daemon == nullptr || sender.isEmpty()) return std::nullopt;
    QDBusReply<uint> uid = daemon->serviceUid(sender);
    if (!uid.isValid()) return std::nullopt;
    return uid.value();
  };
  // The setting is read at every check, so a changed group name counts at the next call.
  readers.readsAll = [](uint32_t uid) { return ReadsEveryInstance(uid, HistoryReadersGroupSetting()); };
  return readers;
}

Viewer Viewer::Of(const Readers& readers, const QString& sender) {
  Viewer viewer;
  if (readers.callerUid) viewer.uid = readers.callerUid(sender);
  // A caller without a uid never reads all, whatever readsAll would say.
  viewer.readsAll = viewer.uid && readers.readsAll && readers.readsAll(*viewer.uid);
  return viewer;
}

void ShowTo(const Viewer& viewer, InstanceRecord& record) {
  if (viewer.SeesWhole(record.uid)) return;
  record.handle = 0;
  record.pid = 0;
  record.command.clear();
  // Also releases the command's storage, not just its contents.
  record.command.shrink_to_fit();
}

}  // namespace vendrake::history
