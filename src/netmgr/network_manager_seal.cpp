// The network manager's side of the seal of the LAN: the keyring read at the start and again when
// its file changes, every datagram sealed on its way out, and every one that arrives opened and
// held against its sender and the clock before the classic handling sees it.
#include <string>

#include "netmgr/network_manager.h"
#include "support/error_track.h"
#include "support/service_error.h"
#include "support/trace.h"

namespace vendrake {

namespace {

// The kinds of level-1 line the limiter tells apart, one per reason.
std::string_view DropKind(SealDrop reason) {
  switch (reason) {
    case SealDrop::kUnsealed:
      return "RCV-DROP not sealed";
    case SealDrop::kUnknownKey:
      return "RCV-DROP sealed with an unknown key";
    case SealDrop::kUnopened:
      return "RCV-DROP sealed datagram does not open";
    case SealDrop::kWrongSender:
      return "RCV-DROP sealed by another sender";
    case SealDrop::kRepeat:
      return "RCV-DROP sealed datagram repeated";
    case SealDrop::kStale:
      return "RCV-DROP sealed datagram outside the time window";
  }
  return "RCV-DROP";
}

std::string AddressText(uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

void NetworkManager::StartSeal() {
  LanSealSettings settings = ReadLanSealSettings();
  try {
    seal_.Start(settings);
  } catch (const ServiceError& e) {
    // A keyring that cannot be used: the census is not joined, rather than joined in the plain.
    TraceWrite(level::kError, FormatText("LAN_KEYRING: {0}; the census is not joined", e.description));
    throw;
  }
  if (!seal_.On()) return;
  const auto keys = seal_.Keys();
  TraceWrite(level::kLifeCycle,
             FormatText("LAN keyring '{0}': {1} key(s), {2} seals; {3}", settings.keyringPath, keys.size(),
                        KeyIdText(keys.front().id),
                        settings.migration ? "plain datagrams are taken from ALLOWED_PEERS only"
                                           : "only sealed datagrams are taken"));
  if (settings.migration && core_.AllowedPeers().TakesEveryone())
    TraceWrite(level::kError,
               "LAN_KEYRING_MIGRATION without ALLOWED_PEERS: no plain datagram is taken, only sealed ones");
}

std::string NetworkManager::Wire(std::string classic) {
  if (!seal_.On()) return classic;
  return seal_.Seal(classic, core_.LocalAddress(), WallMicros());
}

bool NetworkManager::Unseal(std::string_view& datagram, std::string_view sender) {
  SealDrop reason = SealDrop::kUnsealed;
  switch (seal_.Open(datagram, sender, WallMicros(), unsealed_, reason)) {
    case LanSeal::Outcome::kOpened:
      datagram = unsealed_;
      return true;
    case LanSeal::Outcome::kPlain:
      // A starting peer's unscrambled first datagram is dropped silently, as it always was.
      if (datagram == kDummyDatagram) return true;
      if (seal_.Migration() && !core_.AllowedPeers().TakesEveryone() && core_.AllowedPeers().Allows(sender)) {
        seal_.NotePlainTaken();
        return true;
      }
      break;
    case LanSeal::Outcome::kDropped:
      break;
  }
  uint64_t* counter = nullptr;
  std::string what;
  const SealHeader& header = seal_.LastHeader();
  switch (reason) {
    case SealDrop::kUnsealed:
      counter = &core_.Tally().unsealed;
      what = seal_.Migration() ? "not sealed, and the sender is not in ALLOWED_PEERS" : "not sealed";
      break;
    case SealDrop::kUnknownKey:
      counter = &core_.Tally().unknownKey;
      what = header.version == kSealVersion
                 ? "sealed with key " + KeyIdText(header.keyId) + ", which is not in the keyring"
                 : "sealed in format version " + std::to_string(header.version) +
                       ", which this machine does not know";
      break;
    case SealDrop::kUnopened:
      counter = &core_.Tally().unopened;
      what = "sealed datagram does not open (another key, bytes changed or cut)";
      break;
    case SealDrop::kWrongSender:
      counter = &core_.Tally().wrongSender;
      what = "sealed by " + AddressText(header.sender) + ", arrived from another address";
      break;
    case SealDrop::kRepeat:
      counter = &core_.Tally().replayed;
      what = "sealed datagram repeated";
      break;
    case SealDrop::kStale: {
      counter = &core_.Tally().stale;
      double off = (static_cast<double>(header.stampUs) - static_cast<double>(WallMicros())) / 1e6;
      what = FormatText("sealed datagram outside the time window ({0} s from this machine's clock)",
                        std::to_string(static_cast<int64_t>(off)));
      break;
    }
  }
  ++*counter;
  TraceLimited(DropKind(reason), sender,
               FormatText("RCV-DROP: {0}; {1} dropped so far", what, std::to_string(*counter)));
  return false;
}

void NetworkManager::TickSeal() {
  std::optional<LanSeal::Reread> reread = seal_.Tick(WallMicros());
  if (!reread) return;
  TraceWrite(reread->failed ? level::kError : level::kLifeCycle, reread->text);
}

}  // namespace vendrake
