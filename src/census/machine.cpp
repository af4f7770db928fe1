#include "census/machine.h"

#include <exception>

namespace vendrake {

std::string RemoteMachineKey(std::string_view site, std::string_view address) {
  std::string key;
  key.reserve(site.size() + 1 + address.size());
  key.append(site);
  key += '/';
  key.append(address);
  return key;
}

MachineKeyParts SplitMachineKey(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return {{}, key};
  return {key.substr(0, slash), key.substr(slash + 1)};
}

void Machines::Tally(std::string_view key, int delta) {
  const bool remote = IsRemoteMachineKey(key);
  if (remote) remoteRecords_ += delta;
  if (tally_) (remote ? tally_->remoteRecords : tally_->records) += delta;
}

Machines::Ptr Machines::Add(std::string_view ipAddress) { return Add(ipAddress, true); }

Machines::Ptr Machines::Add(std::string_view ipAddress, bool mayAppend) {
  if (Ptr found = records_.Item(ipAddress)) return found;
  if (!mayAppend) return nullptr;
  // A record that cannot be created is answered with none: SetValue then changes nothing, and no
  // error reaches the census's callers from here.
  try {
    auto record = std::make_shared<Machine>();
    record->ipAddress = std::string(ipAddress);
    records_.Add(ipAddress, record);
    Tally(ipAddress, +1);
    return record;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void Machines::Remove(std::string_view ipAddress) {
  if (!records_.Contains(ipAddress)) return;
  records_.Remove(ipAddress);
  Tally(ipAddress, -1);
}

void Machines::Remove(int32_t position) {
  Ptr record = records_.ItemAt(position);
  if (!record) return;
  // The key goes with the record: the tally needs to know what kind of machine left.
  const std::string key = record->ipAddress;
  records_.RemoveAt(position);
  Tally(key, -1);
}

void Machines::CountIn(std::shared_ptr<MachineTally> tally) {
  if (tally_) {
    tally_->records -= LanRecords();
    tally_->remoteRecords -= remoteRecords_;
  }
  tally_ = std::move(tally);
  if (tally_) {
    tally_->records += LanRecords();
    tally_->remoteRecords += remoteRecords_;
  }
}

}  // namespace vendrake
