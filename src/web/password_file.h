// The file of users and salted password hashes that HTTP basic authentication is checked against:
// one "user:hash" a line, the hash as crypt(3) writes it, yescrypt ("$y$", as `mkpasswd -m
// yescrypt` makes it) or SHA-512 crypt ("$6$"). Blank lines and lines starting with '#' are
// skipped; any other line is a problem and no user. The file is read again when it changes, so
// users are added or removed without a restart.
#pragma once

#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vendrake::web {

class PasswordFile {
 public:
  explicit PasswordFile(std::string path);

  // Whether the user is in the file with this password. Takes the time of one hash whether the
  // user exists or not.
  bool Verify(const std::string& user, const std::string& password);

  // What was wrong with the file when it was last read (unreadable, lines skipped); empty when
  // nothing was.
  std::vector<std::string> Problems();

 private:
  void ReadIfChanged();

  std::mutex mutex_;
  std::string path_;
  std::map<std::string, std::string> hashes_;  // by user
  std::vector<std::string> problems_;
  bool read_ = false;
  struct timespec changed_ {};
  off_t size_ = -1;
  ino_t inode_ = 0;
};

// The user and password of a "Basic" Authorization header value; false when it is not one.
bool ParseBasicAuthorization(const std::string& value, std::string& user, std::string& password);

}  // namespace vendrake::web
