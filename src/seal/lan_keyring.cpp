/*
 * Reads and checks the LAN keyring. ReadLanKeyring opens the file first. It refuses the file
 * unless it is a regular file of at most 64 KiB, owned by the service's effective user or root,
 * with no rights for group or others. It then reads the file whole and hands the text to
 * ParseLanKeyring, which decodes one key a line and derives each key's id. The text buffer is
 * wiped whether or not the parse succeeds. The stamp returned comes from the same fstat, so
 * comparing it with a later StampOf shows any change to the file.
 */
#include "seal/lan_keyring.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "support/config.h"
#include "support/service_error.h"

namespace vendrake {

namespace {

constexpr int32_t kFileNotFound = 53;
constexpr int32_t kPermissionDenied = 70;
// A keyring holds a handful of keys; a file far larger is not one.
constexpr off_t kMaxKeyringBytes = 64 * 1024;

// Every failure in this file goes out as a ServiceError titled with the application's name,
// carrying a description of what to fix.
[[noreturn]] void Fail(int32_t number, const std::string& description) {
  throw ServiceError(number, std::string(kAppTitle), description);
}

// Nanoseconds from a timespec: tv_sec 2 and tv_nsec 5 give 2000000005.
int64_t Ns(const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// Device and inode tell a replaced file; size and the two times tell an edited one. Any difference
// makes the stamps unequal.
FileStamp StampFrom(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, Ns(st.st_mtim), Ns(st.st_ctim)};
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The 32 bytes of a key written as 64 hexadecimal digits or in base64; false when it is neither.
bool DecodeKey(std::string_view text, std::array<unsigned char, 32>& secret) {
  // Hex is tried first. A 64-character text that is not all hex digits falls through to base64,
  // where its length then fails. Each pair gives one byte: "a3" gives 10*16+3 = 163.
  if (text.size() == 64) {
    bool hex = true;
    for (size_t i = 0; i < 32 && hex; ++i) {
      int high = HexDigit(text[2 * i]), low = HexDigit(text[2 * i + 1]);
      if (high < 0 || low < 0)
        hex = false;
      else
        secret[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (hex) return true;
  }
  // base64: 44 characters with one "=" of padding, or 43 without.
  std::string padded(text);
  // A 43-character text gets the one '=' that 32 bytes need. A 44-character text must end in
  // exactly one '=', because two would mean 31 bytes.
  if (padded.size() == 43) padded += '=';
  if (padded.size() != 44 || padded[43] != '=' || padded[42] == '=') return false;
  unsigned char out[33];
  // EVP_DecodeBlock does not subtract padding, so 44 characters give 33 bytes. The last of these
  // comes from the '=' and is not copied.
  int n = EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(padded.data()), 44);
  if (n != 33) return false;
  std::memcpy(secret.data(), out, 32);
  return true;
}

bool IsLabelChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '@';
}

// Strips leading blanks and tabs, and trailing ones together with a carriage return, so a file
// with CRLF line endings reads the same.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Takes the first four digest bytes in big-endian order, so KeyIdText shows the same eight digits
// that start the digest in hex.
uint32_t KeyIdOf(const std::array<unsigned char, 32>& secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(secret.data(), secret.size(), digest);
  return (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) | (uint32_t{digest[2]} << 8) | digest[3];
}

std::string KeyIdText(uint32_t id) {
  char text[9];
  // Nine bytes hold eight digits and the terminating null. %08x pads small ids, so 0x1f prints as
  // 0000001f.
  std::snprintf(text, sizeof text, "%08x", id);
  return text;
}

bool StampOf(const std::string& path, FileStamp& stamp) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  stamp = StampFrom(st);
  return true;
}

std::vector<LanKey> ParseLanKeyring(std::string_view text) {
  std::vector<LanKey> keys;
  int lineNumber = 0;
  size_t start = 0;
  // Lines are split on '\n'. lineNumber counts every line, blank and comment lines included, so
  // messages point at the right line of the file.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = Trim(text.substr(start, end - start));
    start = end + 1;
    ++lineNumber;
    if (line.empty() || line.front() == '#') continue;
    LanKey key;
    std::string_view keyText = line;
    // The first blank or tab separates a label from the key. A line without one is a key with an
    // empty label.
    if (size_t blank = line.find_first_of(" \t"); blank != std::string_view::npos) {
      std::string_view label = line.substr(0, blank);
      keyText = Trim(line.substr(blank));
      for (char c : label)
        if (!IsLabelChar(c))
          Fail(err::kInvalidProcedureCall,
               "line " + std::to_string(lineNumber) +
                   ": a label is letters, digits and - _ . : @ only, followed by one key");
      key.label = std::string(label);
    }
    // The line is not repeated in the message: it may hold a key.
    if (!DecodeKey(keyText, key.secret))
      Fail(err::kInvalidProcedureCall, "line " + std::to_string(lineNumber) +
                                           ": not a key (32 bytes as 64 hexadecimal digits or in base64)");
    // Each id is compared with every key already read, so the same key under two different labels
    // still fails.
    key.id = KeyIdOf(key.secret);
    for (const LanKey& other : keys)
      if (other.id == key.id)
        Fail(err::kInvalidProcedureCall,
             "line " + std::to_string(lineNumber) + ": key " + KeyIdText(key.id) + " is there twice");
    keys.push_back(std::move(key));
  }
  // An empty or comment-only file fails as well, so every keyring returned has a first key to seal
  // with.
  if (keys.empty()) Fail(err::kInvalidProcedureCall, "holds no key");
  return keys;
}

LanKeyring ReadLanKeyring(const std::string& path) {
  const std::string where = "LAN keyring '" + path + "': ";
  // Opened first, then looked at: the rights checked are those of the file read.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  // ENOENT and ENOTDIR mean the path leads nowhere and give 53. Any other open error, such as
  // EACCES, gives 70 with the system's text.
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) Fail(kFileNotFound, where + "no such file");
    Fail(kPermissionDenied, where + std::strerror(e));
  }
  // Closes the descriptor on every way out, including the throws from Fail below.
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st {};
  if (fstat(fd, &st) != 0) Fail(kPermissionDenied, where + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) Fail(kPermissionDenied, where + "not a regular file");
  // Any bit of 077 fails. Mode 0640 gives the group read access and is refused; 0600 and 0400
  // pass.
  if ((st.st_mode & 077) != 0)
    Fail(kPermissionDenied,
         where + "group or others have rights on it; it must be readable by the service only (chmod 600)");
  if (st.st_uid != geteuid() && st.st_uid != 0)
    Fail(kPermissionDenied, where + "belongs to another user than the service's (or root)");
  if (st.st_size > kMaxKeyringBytes) Fail(err::kInvalidProcedureCall, where + "too large for a keyring");
  std::string content;
  // The buffer is sized from fstat. The loop retries on EINTR and stops at end of file or error,
  // and the string is cut to what actually arrived.
  content.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < content.size()) {
    ssize_t n = read(fd, content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  content.resize(got);
  // The text that held the keys is wiped, whatever the parse does.
  struct Wiper {
    std::string& text;
    ~Wiper() { OPENSSL_cleanse(text.data(), text.size()); }
  } wiper{content};
  LanKeyring ring;
  // A parse failure is thrown again with the same number and the file's path in front of the line
  // message.
  try {
    ring.keys = ParseLanKeyring(content);
  } catch (const ServiceError& e) {
    Fail(e.number, where + e.description);
  }
  // What was read: its stamp is taken from the same open file.
  ring.stamp = StampFrom(st);
  return ring;
}

}  // namespace vendrake
