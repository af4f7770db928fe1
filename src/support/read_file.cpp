#include "support/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vendrake {

bool ReadRegularFile(const std::string& path, std::string& content) {
  // O_NONBLOCK so that opening a FIFO returns at once; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    content.resize(static_cast<size_t>(st.st_size) + 1);  // one more byte to see the end at once
    size_t used = 0;
    for (;;) {
      if (used == content.size()) content.resize(content.size() * 2);
      ssize_t n = ::read(fd, content.data() + used, content.size() - used);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      used += static_cast<size_t>(n);
    }
    content.resize(used);
  }
  ::close(fd);
  return ok;
}

}  // namespace vendrake
