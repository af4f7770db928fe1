#include "vendrake/public.h"

#include "client/call.h"
#include "client/names.h"

namespace vendrake {

// The global object answers on the root path: no object needs to be created first.
std::string Public::GetVersion() const {
  return client::GetStringProperty(bus_, client::kRootPath, client::kPublicInterface, "GetVersion");
}

std::string Public::Identify() const {
  return client::GetStringProperty(bus_, client::kRootPath, client::kPublicInterface, "Identify");
}

}  // namespace vendrake
