/*
 * Tests the sealed envelope through SealCipher, ReadSealHeader and LooksSealed. A plain datagram
 * is sealed under a key id, a sender address and a microsecond stamp. Those fields stay readable
 * in the clear, and the datagram opens back to the same bytes only under the same key. Changed,
 * cut, lengthened, random or wrong-version input is refused. A fixed datagram under a counting key
 * pins the wire format, and ParseIpv4 is checked for the sender numbers it produces.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "seal/lan_keyring.h"
#include "seal/sealed_envelope.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

// A 32-byte key with every byte equal to fill, so Key(1) and Key(2) are distinct keys and two
// calls with the same fill give equal keys.
std::array<unsigned char, 32> Key(unsigned char fill) {
  std::array<unsigned char, 32> k;
  k.fill(fill);
  return k;
}

// "APP_INF#Calc|0|3" scrambled, as it goes out plain.
const std::string kClassic("\x40\x52\x53\x5B\x4C\x48\x41\x2B\x4A\x6B\x67\x6F\x71\x3E\x73\x23", 16);
constexpr uint32_t kSender = 0x0a000005;  // 10.0.0.5
// Microseconds, as header.stampUs gives it back.
constexpr uint64_t kStamp = 1'800'000'000'000'000;

TEST(SealedEnvelope, OpensToTheClassicDatagramWithItsHeaderInTheClear) {
  SealCipher cipher(Key(1));
  // The key id is passed in by the caller and is not derived from the cipher's key here, so any
  // number can be sealed under.
  std::string sealed = cipher.Seal(kClassic, 0x01020304, kSender, kStamp);
  ASSERT_EQ(sealed.size(), kClassic.size() + kSealOverheadBytes);
  // The first two bytes mark a sealed datagram and the third is the version, 1.
  EXPECT_EQ(sealed.substr(0, 3), std::string("VS\x01"));
  // The key id follows at offset 3 and the sender at offset 7, both most significant byte first.
  EXPECT_EQ(sealed.substr(3, 8), std::string("\x01\x02\x03\x04\x0a\x00\x00\x05", 8));
  // The classic bytes do not travel in the clear.
  EXPECT_EQ(sealed.find(kClassic.substr(0, 6)), std::string::npos);
  EXPECT_TRUE(LooksSealed(sealed));
  SealHeader header;
  ASSERT_TRUE(ReadSealHeader(sealed, header));
  EXPECT_EQ(header.version, 1);
  EXPECT_EQ(header.keyId, 0x01020304u);
  EXPECT_EQ(header.sender, kSender);
  EXPECT_EQ(header.stampUs, kStamp);
  std::string inner;
  ASSERT_TRUE(cipher.Open(sealed, inner));
  EXPECT_EQ(inner, kClassic);
  // Another cipher of the same key opens it as well; a second seal differs (a new nonce).
  SealCipher again(Key(1));
  EXPECT_TRUE(again.Open(sealed, inner));
  // Same key, same inner bytes, same header fields, yet a different result, so sealing is not
  // deterministic.
  EXPECT_NE(cipher.Seal(kClassic, 0x01020304, kSender, kStamp), sealed);
}

TEST(SealedEnvelope, AnotherKeyOpensNothing) {
  SealCipher mine(Key(1)), theirs(Key(2));
  // theirs seals under mine's key id, so the id matches mine, but the bytes were sealed with
  // another key and must fail to authenticate.
  std::string sealed = theirs.Seal(kClassic, KeyIdOf(Key(1)), kSender, kStamp);
  std::string inner = "left";
  // A failed Open leaves inner empty rather than keeping what it held ("left"), as the next line
  // checks.
  EXPECT_FALSE(mine.Open(sealed, inner));
  EXPECT_TRUE(inner.empty());
}

TEST(SealedEnvelope, EveryChangedByteAndEveryCutIsRefused) {
  SealCipher cipher(Key(7));
  const std::string sealed = cipher.Seal(kClassic, 1, kSender, kStamp);
  std::string inner;
  for (size_t i = 0; i < sealed.size(); ++i) {
    // Each byte is flipped once in its lowest and once in its highest bit, which covers the magic,
    // version, key id, sender, stamp and sealed body alike.
    for (unsigned char flip : {0x01, 0x80}) {
      std::string changed = sealed;
      changed[i] = static_cast<char>(changed[i] ^ flip);
      SealHeader header;
      // The sender, the stamp and the key id are bound in: a changed header byte does not open.
      bool opens = ReadSealHeader(changed, header) && cipher.Open(changed, inner);
      EXPECT_FALSE(opens) << "byte " << i;
    }
  }
  // Every prefix from 0 bytes up to one short of the full datagram, so the header-only and
  // body-truncated cases are both covered.
  for (size_t length = 0; length < sealed.size(); ++length) {
    std::string cut = sealed.substr(0, length);
    SealHeader header;
    bool opens = ReadSealHeader(cut, header) && cipher.Open(cut, inner);
    EXPECT_FALSE(opens) << "length " << length;
  }
  // One trailing byte added is refused as well, so the length has to be exact.
  std::string longer = sealed + "x";
  EXPECT_FALSE(cipher.Open(longer, inner));
}

TEST(SealedEnvelope, RandomBytesNeverOpen) {
  SealCipher cipher(Key(9));
  // A fixed seed makes the 2000 cases the same on every run.
  std::mt19937 random(20);
  std::string inner;
  for (int i = 0; i < 2000; ++i) {
    // Lengths from 0 to 319 bytes.
    std::string bytes(static_cast<size_t>(random() % 320), '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    // Half of the inputs get a valid magic and version so that ReadSealHeader accepts more of them
    // and Open is actually exercised on garbage.
    if (i % 2 == 0 && bytes.size() > 3) bytes.replace(0, 3, "VS\x01");
    SealHeader header;
    if (ReadSealHeader(bytes, header)) {
      EXPECT_FALSE(cipher.Open(bytes, inner));
    }
  }
}

TEST(SealedEnvelope, HeaderReadsOnlyVersionOneWithSomethingInside) {
  SealCipher cipher(Key(3));
  std::string sealed = cipher.Seal(kClassic, 1, kSender, kStamp);
  SealHeader header;
  std::string v2 = sealed;
  v2[2] = 2;
  EXPECT_FALSE(ReadSealHeader(v2, header));
  // ReadSealHeader fills the version before refusing it, so a caller can tell which version
  // arrived.
  EXPECT_EQ(header.version, 2);
  // Exactly the overhead and nothing more is refused: the inner datagram must be at least one
  // byte.
  EXPECT_FALSE(ReadSealHeader(sealed.substr(0, kSealOverheadBytes), header));
  EXPECT_FALSE(LooksSealed("DUMMY"));
  EXPECT_FALSE(LooksSealed("\x40\x52\x53\x5B"));
  // An inner datagram of 255 bytes is the largest.
  std::string full(255, 'a');
  std::string largest = cipher.Seal(full, 1, kSender, kStamp);
  EXPECT_TRUE(ReadSealHeader(largest, header));
  std::string inner;
  EXPECT_TRUE(cipher.Open(largest, inner));
  EXPECT_EQ(inner, full);
  // The inner size is bounded to 1 through 255 bytes; 256 bytes and the empty string both throw
  // ServiceError.
  EXPECT_THROW(cipher.Seal(std::string(256, 'a'), 1, kSender, kStamp), ServiceError);
  EXPECT_THROW(cipher.Seal("", 1, kSender, kStamp), ServiceError);
}

TEST(SealedEnvelope, AddressesRead) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseIpv4("10.0.0.5", a));
  EXPECT_EQ(a, kSender);
  // An address needs exactly four dotted parts of at most 255 each and nothing around them: a
  // trailing space or newline is refused, as is a name.
  for (const char* bad : {"", "10.0.0", "10.0.0.256", "host", "10.0.0.5 ", "10.0.0.5\n"})
    EXPECT_FALSE(ParseIpv4(bad, a)) << bad;
}

}  // namespace
}  // namespace vendrake

namespace vendrake {
namespace {

// The example of the protocol's description, as a peer writer checks against it.
TEST(SealedEnvelope, TheDocumentedExampleOpens) {
  std::array<unsigned char, 32> key;
  // The key bytes run 0, 1, ..., 31.
  for (unsigned i = 0; i < 32; ++i) key[i] = static_cast<unsigned char>(i);
  // KeyIdText gives eight lowercase hexadecimal digits.
  EXPECT_EQ(KeyIdText(KeyIdOf(key)), "630dcd29");
  const unsigned char bytes[] = {0x56, 0x53, 0x01, 0x63, 0x0d, 0xcd, 0x29, 0x0a, 0x00, 0x00, 0x05,
                                 0x00, 0x06, 0x65, 0x17, 0x28, 0x98, 0x80, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4e, 0xee,
                                 0xe6, 0x85, 0xe2, 0x6f, 0xd5, 0x96, 0x70, 0x57, 0x6c, 0x38, 0xdd,
                                 0x9d, 0xf8, 0x7a, 0x7e, 0xa2, 0x9f, 0x4a, 0x7b, 0xa3, 0x5c, 0x41};
  std::string datagram(reinterpret_cast<const char*>(bytes), sizeof bytes);
  SealHeader header;
  ASSERT_TRUE(ReadSealHeader(datagram, header));
  EXPECT_EQ(header.keyId, 0x630dcd29u);
  EXPECT_EQ(header.sender, 0x0a000005u);
  EXPECT_EQ(header.stampUs, 1'800'000'000'000'000u);
  SealCipher cipher(key);
  std::string inner;
  ASSERT_TRUE(cipher.Open(datagram, inner));
  // The fixed datagram opens under this key to these eight bytes.
  EXPECT_EQ(inner, std::string("\x40\x52\x53\x5B\x57\x43\x56\x2B"));
}

}  // namespace
}  // namespace vendrake
