// Implements the receive window's growth per round trip.
#include "netstack/window_growth.h"

namespace kestrel::netstack {

uint64_t ReceiveWindowTarget(uint64_t taken, uint64_t best) {
  uint64_t want = 2 * taken;
  if (best > 0 && taken > best) want += 2 * want * (taken - best) / best;
  return want;
}

}  // namespace kestrel::netstack
