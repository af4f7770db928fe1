// The keyring of the LAN: the keys that seal the census datagrams. The first key seals what this
// machine sends; every key opens what arrives, so that a new key can be installed everywhere before
// it becomes the first, and an old one removed after.
//
// The file is text, one key a line: an optional label, then the key, 32 bytes as 64 hexadecimal
// digits or in base64. Blank lines and lines starting with "#" are passed over. The file must
// belong to the service's user (or root) and give no right to group or others: a key others can
// read seals nothing.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vendrake {

struct LanKey {
  std::string label;  // as the file names it; may be empty
  uint32_t id = 0;    // travels in every sealed datagram; derived from the key (KeyIdOf)
  std::array<unsigned char, 32> secret{};
};

// The key identifier: the first four bytes of the key's SHA-256, big-endian. It names the key in
// datagrams, the status and the trace log without saying anything of the key itself.
uint32_t KeyIdOf(const std::array<unsigned char, 32>& secret);
// Eight lower-case hexadecimal digits.
std::string KeyIdText(uint32_t id);

// What makes a keyring file the same file as before: read again when any of it changes.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};

struct LanKeyring {
  std::vector<LanKey> keys;  // the first seals
  FileStamp stamp;
};

// The file's stamp now; false when it cannot be looked at.
bool StampOf(const std::string& path, FileStamp& stamp);

// Reads the keyring from its file. Fails with a ServiceError whose description says what to fix:
// 53 when the file is missing, 70 when it is not the service's own (a right for group or others, or
// another owner), 5 when a line does not read or the file holds no key.
LanKeyring ReadLanKeyring(const std::string& path);

// Reads the keys from the text of a keyring file (no file checks); fails as above with 5.
std::vector<LanKey> ParseLanKeyring(std::string_view text);

}  // namespace vendrake
