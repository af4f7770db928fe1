// Feeds received datagrams through the seal of the LAN as the network manager does: a keyring of two
// keys, the replay guard, the sender and the clock; what opens goes on to the census parser. Checks
// that nothing but what one of the keys sealed opens, that an opened datagram carries the classic
// datagram it was sealed with, and that what opened once never opens again.
//
// Input: [selector][length, 2 bytes little-endian][bytes] repeated. Selector bit 0 chooses the
// address the datagram comes from (10.0.0.5 or 10.0.0.6); bit 1 seals the bytes here first with
// the first key (as 10.0.0.5, at the clock's time), so that the mutations reach the opened side too;
// bit 2 then changes the sealed byte that the next input byte points at; the clock moves by the
// selector's high bits in seconds.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "census/protocol.h"
#include "seal/lan_seal.h"
#include "support/service_error.h"

namespace vendrake {
namespace {

// The first key of the corpus's sealed datagrams: 00 01 02 ... 1f (id 630dcd29).
constexpr const char* kKeyring =
    "first 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f\n"
    "second ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100\n";
// The clock the corpus was sealed at.
constexpr int64_t kStart = 1'800'000'000'000'000;

LanSeal* g_seal = nullptr;
LanSeal* g_sealer = nullptr;

void MakeSeals() {
  char path[] = "/tmp/vendrake-seal-fuzz-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  if (write(fd, kKeyring, std::char_traits<char>::length(kKeyring)) < 0) std::abort();
  close(fd);
  g_seal = new LanSeal;
  g_sealer = new LanSeal;
  g_seal->Start({path, false, 30});
  g_sealer->Start({path, false, 30});
  unlink(path);
}

}  // namespace
}  // namespace vendrake

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vendrake;
  if (g_seal == nullptr) MakeSeals();
  // The guard remembers across inputs: what an earlier input opened is a repeat here.
  LanSeal& seal = *g_seal;
  int64_t now = kStart;
  std::set<std::string> opened;
  size_t at = 0;
  while (at + 3 <= size) {
    const uint8_t selector = data[at];
    size_t length = data[at + 1] | (size_t{data[at + 2]} << 8);
    at += 3;
    if (length > size - at) length = size - at;
    std::string bytes(reinterpret_cast<const char*>(data + at), length);
    at += length;
    now += static_cast<int64_t>(selector >> 3) * 1'000'000;
    const std::string from = (selector & 1) ? "10.0.0.6" : "10.0.0.5";
    std::string classic;
    if ((selector & 2) && !bytes.empty() && bytes.size() <= kSealMaxInnerBytes) {
      classic = bytes;
      bytes = g_sealer->Seal(bytes, "10.0.0.5", now);
      if ((selector & 4) && at < size) {
        bytes[data[at] % bytes.size()] ^= static_cast<char>(1 + (data[at] >> 1) % 255);
        ++at;
        classic.clear();
      }
    }
    std::string inner;
    SealDrop reason = SealDrop::kUnsealed;
    LanSeal::Outcome outcome = seal.Open(bytes, from, now, inner, reason);
    if (outcome == LanSeal::Outcome::kOpened) {
      // Only what a key of the ring sealed, from the address it names, opens; and only once.
      if (!opened.insert(bytes).second) std::abort();
      if (inner.empty() || inner.size() > kSealMaxInnerBytes) std::abort();
      if (!classic.empty() && (inner != classic || from != "10.0.0.5")) std::abort();
      try {
        (void)ParseDatagram(inner);
      } catch (const ServiceError&) {
      }
    } else if (outcome == LanSeal::Outcome::kPlain) {
      if (LooksSealed(bytes)) std::abort();
    } else if (!classic.empty() && from == "10.0.0.5" && reason != SealDrop::kStale) {
      // Sealed here, unchanged, from the address it names: it must open. (The sealer's stamps keep
      // rising across inputs while each input's clock starts again, so after very many inputs they
      // run ahead of the window.)
      std::abort();
    }
  }
  return 0;
}
