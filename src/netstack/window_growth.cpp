// Implements the receive window's growth per round trip.
#include "netstack/window_growth.h"

#include <algorithm>

namespace kestrel::netstack {

uint64_t ReceiveWindowTarget(uint64_t taken, uint64_t best, uint64_t window) {
  const uint64_t want = 2 * taken;
  if (want <= window || best == 0 || taken <= best) return want;
  const uint64_t rise = std::min(taken - best, best);  // at most a doubling
  return want + 2 * want * rise / best;
}

}  // namespace kestrel::netstack
