// The seal of the LAN as the network manager uses it: the keyring the settings name, the ciphers of
// its keys, the replay guard, and what each key opened. Without LAN_KEYRING it is off, and the
// manager sends and takes the classic datagrams exactly as without it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "seal/lan_keyring.h"
#include "seal/replay_guard.h"
#include "seal/sealed_envelope.h"

namespace vendrake {

// Registry values under Software\Orvane\Licenses, read when the network manager starts.
inline constexpr std::string_view kLanKeyringValue = "LAN_KEYRING";  // the keyring file
inline constexpr std::string_view kLanKeyringMigrationValue =
    "LAN_KEYRING_MIGRATION";  // 1: plain from ALLOWED_PEERS too
inline constexpr std::string_view kLanKeyringWindowValue = "LAN_KEYRING_WINDOW";  // seconds

struct LanSealSettings {
  static constexpr int32_t kDefaultWindowSeconds = 30;
  static constexpr int32_t kMinWindowSeconds = 2;
  static constexpr int32_t kMaxWindowSeconds = 3600;

  std::string keyringPath;  // empty: no seal
  bool migration = false;
  int32_t windowSeconds = kDefaultWindowSeconds;
};

// The settings as the registry file holds them now.
LanSealSettings ReadLanSealSettings();

// Why a datagram was dropped by the seal.
enum class SealDrop {
  kUnsealed,     // a plain datagram where only sealed ones are taken
  kUnknownKey,   // sealed with a key this machine does not hold (or a format it does not know)
  kUnopened,     // sealed with a known key id, but does not open: another key, bytes changed or cut
  kWrongSender,  // opened, but names another sender than the address it came from
  kRepeat,       // opened, but was already taken from that sender
  kStale,        // opened, but its stamp lies outside the window around this machine's clock
};

// Microseconds since 1970-01-01 UTC, the clock the stamps are on.
int64_t WallMicros();

class LanSeal {
 public:
  LanSeal();
  ~LanSeal();
  LanSeal(LanSeal&&) noexcept;
  LanSeal& operator=(LanSeal&&) noexcept;

  // Takes the settings of a start. With a keyring named, reads it; fails with the ServiceError of
  // ReadLanKeyring when it cannot be used, and the seal is then off. The window is in seconds of
  // the wall clock, which the stamps are on.
  void Start(const LanSealSettings& settings);
  bool On() const { return !ciphers_.empty(); }
  bool Migration() const { return On() && settings_.migration; }
  const LanSealSettings& Settings() const { return settings_; }

  // The sealed form of a classic datagram that this machine sends from localAddress now.
  std::string Seal(std::string_view classic, std::string_view localAddress, int64_t nowUs);

  enum class Outcome { kOpened, kPlain, kDropped };
  // A datagram that arrived from sender. kOpened: inner holds the classic datagram; kPlain: the
  // datagram is not sealed, and the caller decides; kDropped: reason says why.
  Outcome Open(std::string_view datagram, std::string_view sender, int64_t nowUs, std::string& inner,
               SealDrop& reason);
  // The header of the last datagram Open looked at (for the trace line of a drop).
  const SealHeader& LastHeader() const { return lastHeader_; }

  // Once a second: forgets quiet senders and, when the keyring file changed, reads it again. A
  // keyring that does not read keeps the keys in use. What to write in the trace log, if anything.
  struct Reread {
    bool failed = false;
    std::string text;
  };
  std::optional<Reread> Tick(int64_t nowUs);

  // What the status shows: the keys in keyring order (the first seals), what each opened since the
  // service started, and the last failure to read the keyring again.
  struct KeyFigures {
    uint32_t id = 0;
    std::string label;
    uint64_t opened = 0;
  };
  std::vector<KeyFigures> Keys() const;
  uint64_t SealedSent() const { return sealedSent_; }
  uint64_t PlainTaken() const { return plainTaken_; }
  void NotePlainTaken() { ++plainTaken_; }
  const std::string& RereadError() const { return rereadError_; }

 private:
  struct Entry;
  void Use(const LanKeyring& ring);

  LanSealSettings settings_;
  std::vector<std::unique_ptr<Entry>> ciphers_;  // keyring order; the first seals
  FileStamp stamp_;
  ReplayGuard guard_;
  std::map<uint32_t, uint64_t> opened_;  // by key id, kept across reads of the keyring
  uint64_t sealedSent_ = 0;
  uint64_t plainTaken_ = 0;
  uint64_t lastStamp_ = 0;
  std::string localText_;
  uint32_t localAddress_ = 0;
  std::string senderText_;  // the sender of the last datagram opened, and its address
  uint32_t sender_ = 0;
  SealHeader lastHeader_;
  std::string rereadError_;
};

}  // namespace vendrake
