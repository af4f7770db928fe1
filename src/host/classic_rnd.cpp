/*
 * Hands out the process's one generator, built on first use.
 */
#include "host/classic_rnd.h"

namespace vendrake {

ClassicRnd& ProcessRnd() {
  static ClassicRnd rnd;
  return rnd;
}

}  // namespace vendrake
