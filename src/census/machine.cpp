#include "census/machine.h"

#include <exception>

namespace vendrake {

Machines::Ptr Machines::Add(std::string_view ipAddress) { return Add(ipAddress, true); }

Machines::Ptr Machines::Add(std::string_view ipAddress, bool mayAppend) {
  if (Ptr found = records_.Item(ipAddress)) return found;
  if (!mayAppend) return nullptr;
  // A record that cannot be created is answered with none: SetValue then changes nothing, and no
  // error reaches the census's callers from here.
  try {
    auto record = std::make_shared<Machine>();
    record->IPAddress = std::string(ipAddress);
    records_.Add(ipAddress, record);
    if (tally_) ++tally_->records;
    return record;
  } catch (const std::exception&) {
    return nullptr;
  }
}

void Machines::Remove(std::string_view ipAddress) {
  const int32_t before = records_.Count();
  records_.Remove(ipAddress);
  if (tally_) tally_->records -= before - records_.Count();
}

void Machines::Remove(int32_t position) {
  const int32_t before = records_.Count();
  records_.RemoveAt(position);
  if (tally_) tally_->records -= before - records_.Count();
}

void Machines::CountIn(std::shared_ptr<MachineTally> tally) {
  if (tally_) tally_->records -= records_.Count();
  tally_ = std::move(tally);
  if (tally_) tally_->records += records_.Count();
}

}  // namespace vendrake
