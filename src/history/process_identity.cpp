/*
 * Finds who runs a client from system sources: the password database gives the user name, and the
 * process's entries under procRoot give its command line.
 */
#include "history/process_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace vendrake::history {

std::string UserName(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A failed lookup and a uid with no entry both give an empty name.
  if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return {};
  return found->pw_name;
}

std::string CommandLine(uint32_t pid, const std::string& procRoot) {
  const std::string dir = procRoot + "/" + std::to_string(pid);
  std::string line;
  {
    std::ifstream in(dir + "/cmdline", std::ios::binary);
    char c;
    while (line.size() < kMaxCommandBytes && in.get(c)) line.push_back(c == '\0' ? ' ' : c);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // An empty cmdline falls back to comm, with the name put in brackets; a missing comm gives an
  // empty result.
  if (!line.empty()) return line;
  std::ifstream comm(dir + "/comm", std::ios::binary);
  std::string name;
  std::getline(comm, name);
  return name.empty() ? std::string() : "[" + name + "]";
}

}  // namespace vendrake::history
