#include "vendrake/public.h"

#include "client/call.h"
#include "dbus/contract.h"

namespace vendrake {

// The global object answers on the root path: no object needs to be created first.
std::string Public::GetVersion() const {
  return detail::GetStringProperty(bus_, contract::kRootPath, contract::kPublicInterface,
                                   contract::kGetVersion.name);
}

std::string Public::Identify() const {
  return detail::GetStringProperty(bus_, contract::kRootPath, contract::kPublicInterface,
                                   contract::kIdentify.name);
}

}  // namespace vendrake
