// The sealed form of a census datagram. The classic datagram (scrambled, as it would go out
// plain) travels inside, encrypted and authenticated with AES-256-GCM; a header in the clear says
// which key sealed it, which machine sent it and when, and is authenticated with it:
//
//   offset  size  field
//   0       2     "VS" (0x56 0x53)
//   2       1     format version, 1
//   3       4     key id (big-endian; see KeyIdOf)
//   7       4     the sender's IPv4 address, network byte order
//   11      8     time stamp: microseconds since 1970-01-01 UTC, big-endian; strictly rising per sender
//   19      12    nonce, random for every datagram
//   31      n     the classic datagram, encrypted (n = its length, 1 to 255)
//   31+n    16    the authentication tag
//
// The 31 header bytes are the additional authenticated data. The receiver looks up the key by its
// id, opens the datagram, and then holds it against the address it came from and its own clock
// (LanSeal, ReplayGuard).
#pragma once

#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vendrake {

inline constexpr std::string_view kSealMagic = "VS";
inline constexpr unsigned char kSealVersion = 1;
inline constexpr size_t kSealHeaderBytes = 31;
inline constexpr size_t kSealTagBytes = 16;
inline constexpr size_t kSealOverheadBytes = kSealHeaderBytes + kSealTagBytes;
// The classic datagram inside: at most the 255 bytes a census message may have.
inline constexpr size_t kSealMaxInnerBytes = 255;

// Does the datagram start as a sealed one ("VS" and a version byte)? A classic datagram never
// does: its first byte is a letter of a tag exclusive-ored with 1,
// or the D of DUMMY.
bool LooksSealed(std::string_view datagram);

// The clear header of a sealed datagram, as read.
struct SealHeader {
  unsigned char version = 0;
  uint32_t keyId = 0;
  uint32_t sender = 0;  // IPv4 address, host byte order
  uint64_t stampUs = 0;
};

// Reads the header; false when the datagram is too short to be sealed, names another format
// version, or carries nothing inside.
bool ReadSealHeader(std::string_view datagram, SealHeader& header);

// One key's cipher, set up once: sealing and opening only change the nonce.
class SealCipher {
 public:
  explicit SealCipher(const std::array<unsigned char, 32>& secret);
  ~SealCipher();
  SealCipher(const SealCipher&) = delete;
  SealCipher& operator=(const SealCipher&) = delete;

  // The sealed datagram of inner (1 to 255 bytes) from sender (host byte order) at stampUs, under
  // keyId. Fails with a ServiceError (5) for an inner datagram of another size.
  std::string Seal(std::string_view inner, uint32_t keyId, uint32_t sender, uint64_t stampUs);
  // Opens a sealed datagram whose header has been read; false when it does not open (another key,
  // a byte changed anywhere). inner receives the classic datagram.
  bool Open(std::string_view datagram, std::string& inner);

 private:
  EVP_CIPHER_CTX* seal_;
  EVP_CIPHER_CTX* open_;
};

// An IPv4 address text as a number in host byte order; false for anything else.
bool ParseIpv4(std::string_view text, uint32_t& address);

}  // namespace vendrake
