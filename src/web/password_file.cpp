/*
 * Checks user and password pairs against a file of crypt(3) hashes and parses Basic Authorization
 * headers. Verify and Problems both lock mutex_ and call ReadIfChanged, so the hashes and problems
 * they see always come from the same read of the file. Verify copies the hash out under the lock
 * and runs crypt_r outside it, with its own crypt_data on each call.
 */
#include "web/password_file.h"

#include <crypt.h>
#include <sys/stat.h>

#include <QByteArray>
#include <fstream>

namespace vendrake::web {

namespace {

// Hashes of these schemes only: salted and slow. DES, MD5 and clear text are refused.
bool IsAcceptedHash(const std::string& hash) {
  // rfind at position 0 is a prefix test: "$y$…" and "$6$…" pass, while "$1$…" or a bare word
  // fails.
  return hash.rfind("$y$", 0) == 0 || hash.rfind("$6$", 0) == 0;
}

// A hash of a password nobody has, so that an unknown user costs the time a known one does.
constexpr const char* kNobodysHash = "$6$vendrake.nobody$";

// The loop visits every byte instead of stopping at the first difference; only a length mismatch
// returns sooner.
bool SameBytes(const std::string& a, const char* b) {
  const size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  unsigned char differ = 0;
  for (size_t i = 0; i < n; ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  return differ == 0;
}

}  // namespace

PasswordFile::PasswordFile(std::string path) : path_(std::move(path)) {}

void PasswordFile::ReadIfChanged() {
  struct stat info {};
  // A file that vanishes or cannot be stat'ed drops every user at once, so Verify refuses everyone
  // until the file is readable again.
  if (::stat(path_.c_str(), &info) != 0) {
    hashes_.clear();
    problems_ = {"password file " + path_ + " cannot be read: every request is refused"};
    read_ = false;
    return;
  }
  // The file counts as unchanged when its modification time to the nanosecond, its size and its
  // inode all match, and the last read then stands.
  if (read_ && info.st_mtim.tv_sec == changed_.tv_sec && info.st_mtim.tv_nsec == changed_.tv_nsec &&
      info.st_size == size_ && info.st_ino == inode_)
    return;
  hashes_.clear();
  problems_.clear();
  std::ifstream in(path_);
  if (!in) {
    problems_ = {"password file " + path_ + " cannot be read: every request is refused"};
    read_ = false;
    return;
  }
  std::string line;
  int number = 0;
  // Reading stops after 100000 lines, and any later lines are dropped without a problem being
  // recorded.
  while (std::getline(in, line) && number < 100000) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t colon = line.find(':');
    std::string user = colon == std::string::npos ? std::string() : line.substr(0, colon);
    std::string hash = colon == std::string::npos ? std::string() : line.substr(colon + 1);
    if (user.empty() || !IsAcceptedHash(hash)) {
      problems_.push_back("password file " + path_ + " line " + std::to_string(number) +
                          ": not user:hash with a yescrypt ($y$) or SHA-512 crypt ($6$) hash; skipped");
      continue;
    }
    // A user named on more than one line keeps the hash from the last of those lines.
    hashes_[user] = hash;
  }
  read_ = true;
  changed_ = info.st_mtim;
  size_ = info.st_size;
  inode_ = info.st_ino;
}

bool PasswordFile::Verify(const std::string& user, const std::string& password) {
  std::string hash;
  {
    std::lock_guard lock(mutex_);
    ReadIfChanged();
    auto it = hashes_.find(user);
    hash = it == hashes_.end() ? std::string() : it->second;
  }
  crypt_data data{};
  // An unknown user still costs one crypt_r, run against kNobodysHash, and the empty hash then
  // refuses it however crypt_r ends.
  const char* computed = ::crypt_r(password.c_str(), hash.empty() ? kNobodysHash : hash.c_str(), &data);
  // crypt_r fails with a string starting with '*', which no hash of the file does.
  const bool same = computed != nullptr && computed[0] != '*' && SameBytes(hash, computed);
  return !hash.empty() && same;
}

std::vector<std::string> PasswordFile::Problems() {
  std::lock_guard lock(mutex_);
  ReadIfChanged();
  return problems_;
}

bool ParseBasicAuthorization(const std::string& value, std::string& user, std::string& password) {
  if (value.size() < 6) return false;
  for (size_t i = 0; i < 5; ++i)
    if (std::tolower(static_cast<unsigned char>(value[i])) != "basic"[i]) return false;
  if (value[5] != ' ') return false;
  size_t start = value.find_first_not_of(' ', 5);
  if (start == std::string::npos) return false;
  QByteArray decoded;
  auto result = QByteArray::fromBase64Encoding(QByteArray::fromStdString(value.substr(start)),
                                               QByteArray::AbortOnBase64DecodingErrors);
  if (!result) return false;
  decoded = *result;
  // Only the first colon splits: "ann:a:b" gives user "ann" and password "a:b", and an empty user
  // is refused.
  qsizetype colon = decoded.indexOf(':');
  if (colon < 0) return false;
  user = decoded.left(colon).toStdString();
  password = decoded.mid(colon + 1).toStdString();
  return !user.empty();
}

}  // namespace vendrake::web
