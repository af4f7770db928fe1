#include "history/private_files.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vendrake::history {

namespace {

// What may stay of an existing file's mode: the owner reads and writes, the group reads.
constexpr mode_t kPrivateMode = 0640;

std::string Failure(const std::string& path, int error) {
  if (error == ELOOP) return path + " is a symbolic link; the history is never written through one";
  return "cannot open " + path + ": " + std::strerror(error);
}

// An open file is used only when it is a regular file with no other name: a hard link planted in a
// shared folder would make the service write into the file it names elsewhere.
PrivateFile Checked(int fd, const std::string& path, std::optional<gid_t> group, bool made) {
  PrivateFile file;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    file.error = errno;
    file.why = Failure(path, file.error);
  } else if (!S_ISREG(st.st_mode)) {
    file.error = EINVAL;
    file.why = path + " is not a regular file; the history is kept only in one";
  } else if (st.st_nlink > 1) {
    file.error = EMLINK;
    file.why = path + " has other names (hard links); the history is never written through one";
  }
  if (file.error != 0) {
    ::close(fd);
    return file;
  }
  // A file made by an earlier version was readable by every user; a failure here (the file is
  // another user's) leaves it as it is, as the service could not have made it otherwise.
  if ((st.st_mode & 07777 & ~kPrivateMode) != 0) (void)::fchmod(fd, st.st_mode & kPrivateMode);
  if (group && st.st_gid != *group) (void)::fchown(fd, static_cast<uid_t>(-1), *group);
  file.fd = fd;
  file.made = made;
  return file;
}

}  // namespace

std::optional<gid_t> GroupNamed(const std::string& name) {
  if (name.empty()) return std::nullopt;
  long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  group entry{};
  group* found = nullptr;
  while (::getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (found == nullptr) return std::nullopt;
  return found->gr_gid;
}

PrivateFile OpenPrivateFile(const std::string& path, std::optional<gid_t> group) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
  if (fd >= 0) return Checked(fd, path, group, true);
  if (errno != EEXIST) {
    PrivateFile file;
    file.error = errno;
    file.why = Failure(path, file.error);
    return file;
  }
  // O_NONBLOCK: a FIFO planted at the path must not hold the service up; it is refused below.
  fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    PrivateFile file;
    file.error = errno;
    file.why = Failure(path, file.error);
    return file;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Checked(fd, path, group, false);
}

std::string CheckCompanionFile(const std::string& path, std::optional<gid_t> group) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? std::string() : Failure(path, errno);
  PrivateFile file = Checked(fd, path, group, false);
  if (file.fd >= 0) ::close(file.fd);
  return file.why;
}

}  // namespace vendrake::history
