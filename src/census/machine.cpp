#include "census/machine.h"

#include <exception>

namespace vendrake {

Machines::Ptr Machines::Add(std::string_view ipAddress) {
  if (Ptr found = records_.Item(ipAddress)) return found;
  // A record that cannot be created is answered with none: SetValue then changes nothing, and no
  // error reaches the census's callers from here.
  try {
    auto record = std::make_shared<Machine>();
    record->IPAddress = std::string(ipAddress);
    records_.Add(ipAddress, record);
    return record;
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace vendrake
