// One live client of an application at this machine.
#pragma once

#include <cstdint>

namespace vendrake {

class LocalClient {
 public:
  int32_t Handle = 0;  // the handle under which the life list filed the client
};

}  // namespace vendrake
