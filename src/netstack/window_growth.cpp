// Implements the growth of windows and send queues per round trip.
#include "netstack/window_growth.h"

#include <algorithm>

namespace kestrel::netstack {

uint64_t WindowTarget(uint64_t moved, uint64_t best, uint64_t window) {
  const uint64_t want = 2 * moved;
  if (want <= window || best == 0 || moved <= best) return want;
  const uint64_t rise = std::min(moved - best, best);  // at most a doubling
  return want + 2 * want * rise / best;
}

}  // namespace kestrel::netstack
