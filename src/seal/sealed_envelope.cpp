/*
 * Builds and reads the sealed envelope described in the header. ReadSealHeader checks the magic,
 * version and length, then reads the clear fields. SealCipher keeps one encrypting and one
 * decrypting AES-256-GCM context per key, set up with the key alone; each Seal or Open supplies
 * the nonce and the 31 header bytes as authenticated data. ParseIpv4 turns address texts into
 * host-order numbers for the sender field.
 */
#include "seal/sealed_envelope.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <stdexcept>

#include "support/config.h"
#include "support/service_error.h"

namespace vendrake {

namespace {

// Field offsets within the header; the nonce ends at 19+12 = 31, which is kSealHeaderBytes.
constexpr size_t kKeyIdAt = 3;
constexpr size_t kSenderAt = 7;
constexpr size_t kStampAt = 11;
constexpr size_t kNonceAt = 19;
constexpr size_t kNonceBytes = 12;

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Writes the low bytes of value big-endian: 0x0A000001 over 4 bytes gives 0A 00 00 01.
void PutBig(std::string& out, size_t at, uint64_t value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * (bytes - 1 - i)));
}

// Reads in[at] to in[at+bytes-1] big-endian; callers check the length before calling.
uint64_t GetBig(std::string_view in, size_t at, size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(in[at + i]);
  return value;
}

// Sets the key but no nonce, which Seal and Open give per datagram. A failed init frees the
// context before throwing.
EVP_CIPHER_CTX* NewContext(const std::array<unsigned char, 32>& secret, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr ||
      EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, secret.data(), nullptr, encrypt ? 1 : 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    throw std::runtime_error("the cipher AES-256-GCM is not available");
  }
  return ctx;
}

}  // namespace

bool LooksSealed(std::string_view datagram) {
  // Checks the two magic bytes and the presence of a version byte; the version's value is checked
  // by ReadSealHeader.
  return datagram.size() >= 3 && datagram.substr(0, 2) == kSealMagic;
}

bool ReadSealHeader(std::string_view datagram, SealHeader& header) {
  if (!LooksSealed(datagram)) return false;
  header.version = static_cast<unsigned char>(datagram[2]);
  if (header.version != kSealVersion) return false;
  // Requires 1 to 255 inner bytes, so the whole datagram is 48 to 302 bytes (47 bytes of overhead
  // plus the inner).
  if (datagram.size() <= kSealOverheadBytes || datagram.size() - kSealOverheadBytes > kSealMaxInnerBytes)
    return false;
  header.keyId = static_cast<uint32_t>(GetBig(datagram, kKeyIdAt, 4));
  header.sender = static_cast<uint32_t>(GetBig(datagram, kSenderAt, 4));
  header.stampUs = GetBig(datagram, kStampAt, 8);
  return true;
}

// If the second context cannot be made, the first is freed before the error goes on, because a
// destructor does not run after a throwing constructor.
SealCipher::SealCipher(const std::array<unsigned char, 32>& secret)
    : seal_(NewContext(secret, true)), open_(nullptr) {
  try {
    open_ = NewContext(secret, false);
  } catch (...) {
    EVP_CIPHER_CTX_free(seal_);
    throw;
  }
}

SealCipher::~SealCipher() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
}

std::string SealCipher::Seal(std::string_view inner, uint32_t keyId, uint32_t sender, uint64_t stampUs) {
  if (inner.empty() || inner.size() > kSealMaxInnerBytes)
    throw ServiceError(err::kInvalidProcedureCall, std::string(kAppTitle),
                       "A sealed datagram carries 1 to 255 bytes");
  // Header, inner and tag share one buffer; encryption writes the ciphertext over the zeros right
  // after the header.
  std::string out(kSealOverheadBytes + inner.size(), '\0');
  out[0] = kSealMagic[0];
  out[1] = kSealMagic[1];
  out[2] = static_cast<char>(kSealVersion);
  PutBig(out, kKeyIdAt, keyId, 4);
  PutBig(out, kSenderAt, sender, 4);
  PutBig(out, kStampAt, stampUs, 8);
  auto* bytes = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(bytes + kNonceAt, kNonceBytes) != 1)
    throw ServiceError(err::kInvalidProcedureCall, std::string(kAppTitle), "No random bytes for a nonce");
  int length = 0;
  // Init with only the nonce reuses the key set at construction. The Update with a null output
  // feeds the 31 header bytes as authenticated data, so any changed header field makes Open fail.
  // GCM's ciphertext is as long as the inner, so the tag goes right after it.
  bool ok = EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, bytes + kNonceAt) == 1 &&
            EVP_EncryptUpdate(seal_, nullptr, &length, bytes, static_cast<int>(kSealHeaderBytes)) == 1 &&
            EVP_EncryptUpdate(seal_, bytes + kSealHeaderBytes, &length, Bytes(inner),
                              static_cast<int>(inner.size())) == 1 &&
            EVP_EncryptFinal_ex(seal_, bytes + kSealHeaderBytes + length, &length) == 1 &&
            EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagBytes),
                                bytes + kSealHeaderBytes + inner.size()) == 1;
  if (!ok) throw ServiceError(err::kInvalidProcedureCall, std::string(kAppTitle), "Sealing failed");
  return out;
}

bool SealCipher::Open(std::string_view datagram, std::string& inner) {
  // A 47-byte datagram carries no inner datagram and is refused; the tag is always the last 16
  // bytes.
  if (datagram.size() <= kSealOverheadBytes) return false;
  const size_t n = datagram.size() - kSealOverheadBytes;
  const unsigned char* bytes = Bytes(datagram);
  inner.resize(n);
  auto* out = reinterpret_cast<unsigned char*>(inner.data());
  // The tag is copied: the call takes a pointer to writable memory.
  unsigned char tag[kSealTagBytes];
  std::memcpy(tag, bytes + kSealHeaderBytes + n, kSealTagBytes);
  int length = 0;
  // Follows the same order as Seal: nonce, header as authenticated data, ciphertext, then the
  // expected tag. DecryptFinal fails on a tag mismatch, and the partly decrypted inner is then
  // cleared.
  bool ok = EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, bytes + kNonceAt) == 1 &&
            EVP_DecryptUpdate(open_, nullptr, &length, bytes, static_cast<int>(kSealHeaderBytes)) == 1 &&
            EVP_DecryptUpdate(open_, out, &length, bytes + kSealHeaderBytes, static_cast<int>(n)) == 1 &&
            EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kSealTagBytes), tag) == 1 &&
            EVP_DecryptFinal_ex(open_, out + length, &length) == 1;
  if (!ok) inner.clear();
  return ok;
}

bool ParseIpv4(std::string_view text, uint32_t& address) {
  char buffer[INET_ADDRSTRLEN];
  // INET_ADDRSTRLEN is 16, so texts of 16 characters or more are refused before copying; the copy
  // adds the null that inet_pton needs.
  if (text.empty() || text.size() >= sizeof buffer) return false;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  in_addr a{};
  if (inet_pton(AF_INET, buffer, &a) != 1) return false;
  address = ntohl(a.s_addr);
  return true;
}

}  // namespace vendrake
