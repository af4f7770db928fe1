// The history's files as a service running as root must open them: never through a symbolic
// link or a second name of another file, made readable by the service's user and a readers' group
// only. The folder that holds them may be writable by others (a history kept in a shared folder),
// and a root service that wrote through a link planted there would write wherever the link points.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace vendrake::history {

// The id of a group by its name; none when the system has no such group (or the name is empty).
std::optional<gid_t> GroupNamed(const std::string& name);

struct PrivateFile {
  int fd = -1;        // open, close-on-exec; -1 when it could not be opened
  int error = 0;      // errno of the failure, 0 with an open file
  std::string why;    // the failure in words, naming the file
  bool made = false;  // the file was made by this open
};

// Opens path for reading and writing without following a link at its last component: made new
// (O_EXCL) with mode 0640 when it does not exist, else opened as it is when it is a regular file
// with one name. Either way group and other users lose write access and others read access, and
// the file goes to group where one is given.
PrivateFile OpenPrivateFile(const std::string& path, std::optional<gid_t> group);

// The same for a file that SQLite makes beside the history (its -wal, -shm and -journal): nothing
// when it does not exist; its mode and group put right when it does; an error text when it is a
// link or not a regular file with one name.
std::string CheckCompanionFile(const std::string& path, std::optional<gid_t> group);

}  // namespace vendrake::history
