/*
 * Joins the keyring, one cipher per key and the replay guard into the seal the network manager
 * uses. Start takes the settings and reads the keyring, and Use turns its keys into ciphers in
 * keyring order. Seal seals under the first key. Open checks a datagram through header, key
 * lookup, decryption, sender address and replay guard, in that order. Tick, called once a second,
 * prunes the guard and reads the keyring again when its stamp changes; if the new file fails, the
 * old ciphers stay in use.
 */
#include "seal/lan_seal.h"

#include <algorithm>
#include <ctime>

#include "support/config.h"
#include "support/registry.h"
#include "support/service_error.h"

namespace vendrake {

// SealCipher is neither copyable nor movable, so each entry lives behind a unique_ptr and the
// vector can still grow.
struct LanSeal::Entry {
  Entry(const LanKey& key) : id(key.id), label(key.label), cipher(key.secret) {}
  uint32_t id;
  std::string label;
  SealCipher cipher;
};

namespace {

// Any failure to read or convert the registry value gives the fallback.
int32_t ReadNumber(std::string_view name, int32_t fallback) {
  try {
    return ToInt32(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, name, RegVariant{fallback}));
  } catch (...) {
    return fallback;
  }
}

}  // namespace

int64_t WallMicros() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  // 1 s and 2500 ns give 1000002 µs; the sub-microsecond part is dropped.
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

LanSealSettings ReadLanSealSettings() {
  LanSealSettings s;
  s.keyringPath = ToText(GetRegValue(HKEY_LOCAL_MACHINE, kLicensesKey, kLanKeyringValue, std::string()));
  s.migration = ReadNumber(kLanKeyringMigrationValue, 0) != 0;
  int32_t window = ReadNumber(kLanKeyringWindowValue, LanSealSettings::kDefaultWindowSeconds);
  // A window outside 2 to 3600 seconds falls back to 30 rather than being clamped: 1 gives 30, not
  // 2.
  if (window < LanSealSettings::kMinWindowSeconds || window > LanSealSettings::kMaxWindowSeconds)
    window = LanSealSettings::kDefaultWindowSeconds;
  s.windowSeconds = window;
  return s;
}

LanSeal::LanSeal() = default;
LanSeal::~LanSeal() = default;
LanSeal::LanSeal(LanSeal&&) noexcept = default;
LanSeal& LanSeal::operator=(LanSeal&&) noexcept = default;

void LanSeal::Start(const LanSealSettings& settings) {
  settings_ = settings;
  // Everything from an earlier start is dropped before reading. If ReadLanKeyring throws, ciphers_
  // stays empty and On() is false.
  ciphers_.clear();
  guard_.Clear();
  rereadError_.clear();
  // Converts seconds to the guard's microseconds: 30 becomes 30,000,000.
  guard_.SetWindow(static_cast<int64_t>(settings.windowSeconds) * 1'000'000);
  if (settings.keyringPath.empty()) return;
  Use(ReadLanKeyring(settings.keyringPath));
}

void LanSeal::Use(const LanKeyring& ring) {
  // The ciphers are built aside and moved in as a whole, so a constructor that throws leaves the
  // keys in use untouched.
  std::vector<std::unique_ptr<Entry>> ciphers;
  for (const LanKey& key : ring.keys) ciphers.push_back(std::make_unique<Entry>(key));
  ciphers_ = std::move(ciphers);
  stamp_ = ring.stamp;
}

std::string LanSeal::Seal(std::string_view classic, std::string_view localAddress, int64_t nowUs) {
  // The local address text is parsed only when it changes. A text that is not IPv4 seals with
  // sender 0, which a receiver holding a real address drops as kWrongSender.
  if (localAddress != localText_) {
    localText_ = std::string(localAddress);
    if (!ParseIpv4(localAddress, localAddress_)) localAddress_ = 0;
  }
  // Strictly rising, also when the clock stands still or steps back.
  uint64_t stamp = std::max<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(nowUs, 0)), lastStamp_ + 1);
  // The last stamp is kept so the next one exceeds it. A clock reading 1000 twice gives stamps
  // 1000 and 1001, which matters because ReplayGuard refuses a repeated stamp from one sender.
  lastStamp_ = stamp;
  Entry& first = *ciphers_.front();
  std::string sealed = first.cipher.Seal(classic, first.id, localAddress_, stamp);
  ++sealedSent_;
  return sealed;
}

LanSeal::Outcome LanSeal::Open(std::string_view datagram, std::string_view sender, int64_t nowUs,
                               std::string& inner, SealDrop& reason) {
  lastHeader_ = {};
  // Reset first so that LastHeader never shows an earlier datagram's header.
  if (!LooksSealed(datagram)) return Outcome::kPlain;
  if (!ReadSealHeader(datagram, lastHeader_)) {
    // Too short to hold anything, or a format version this machine does not know.
    reason = datagram.size() > 2 && static_cast<unsigned char>(datagram[2]) != kSealVersion
                 ? SealDrop::kUnknownKey
                 : SealDrop::kUnopened;
    return Outcome::kDropped;
  }
  Entry* entry = nullptr;
  // Searches in keyring order; ids are unique within a keyring, so the first match is the only
  // one.
  for (const auto& e : ciphers_)
    if (e->id == lastHeader_.keyId) {
      entry = e.get();
      break;
    }
  if (entry == nullptr) {
    reason = SealDrop::kUnknownKey;
    return Outcome::kDropped;
  }
  if (!entry->cipher.Open(datagram, inner)) {
    reason = SealDrop::kUnopened;
    return Outcome::kDropped;
  }
  // Datagrams come in runs from one sender: its address is read once for the run.
  if (sender != senderText_) {
    senderText_ = std::string(sender);
    if (!ParseIpv4(sender, sender_)) sender_ = 0;
  }
  const uint32_t from = sender_;
  // The address in the header must equal the address the datagram came from. A sender text that
  // does not parse becomes 0 and always fails here.
  if (from == 0 || from != lastHeader_.sender) {
    reason = SealDrop::kWrongSender;
    return Outcome::kDropped;
  }
  // The guard is asked last, so only datagrams that authenticated and came from the right sender
  // move a sender's highest stamp.
  switch (guard_.Take(from, lastHeader_.stampUs, nowUs)) {
    case ReplayGuard::Verdict::kFresh:
      break;
    case ReplayGuard::Verdict::kRepeat:
      reason = SealDrop::kRepeat;
      return Outcome::kDropped;
    case ReplayGuard::Verdict::kStale:
      reason = SealDrop::kStale;
      return Outcome::kDropped;
  }
  // The count is kept by id in a map that outlives rereads of the keyring, so a key that is
  // removed and added back keeps its count.
  ++opened_[entry->id];
  return Outcome::kOpened;
}

std::optional<LanSeal::Reread> LanSeal::Tick(int64_t nowUs) {
  if (!On()) return std::nullopt;
  guard_.Forget(nowUs);
  FileStamp now;
  // A path that cannot be looked at is still read, so the failure comes out as an error text.
  if (StampOf(settings_.keyringPath, now) && now == stamp_) return std::nullopt;
  try {
    LanKeyring ring = ReadLanKeyring(settings_.keyringPath);
    Use(ring);
    rereadError_.clear();
    std::string text = "LAN keyring read again: " + std::to_string(ring.keys.size()) + " key(s), " +
                       KeyIdText(ring.keys.front().id) + " seals";
    return Reread{false, text};
  } catch (const ServiceError& e) {
    // Told once for each state of the file, not every second.
    if (!StampOf(settings_.keyringPath, stamp_)) stamp_ = {};
    std::string text = e.description + "; the keys read before stay in use";
    // A repeat of the last failure text is not reported again. A successful read clears the text,
    // so a later identical failure is reported anew.
    if (text == rereadError_) return std::nullopt;
    rereadError_ = text;
    return Reread{true, text};
  }
}

// Gives one entry per current key, with 0 for a key that has opened nothing yet.
std::vector<LanSeal::KeyFigures> LanSeal::Keys() const {
  std::vector<KeyFigures> keys;
  for (const auto& e : ciphers_) {
    auto it = opened_.find(e->id);
    keys.push_back({e->id, e->label, it == opened_.end() ? 0 : it->second});
  }
  return keys;
}

}  // namespace vendrake
