// Implements the stack's memory budget.
#include "netstack/memory_budget.h"

#include <algorithm>

namespace kestrel::netstack {

size_t MemoryBudget::TryReserve(size_t bytes) {
  const size_t limit = limit_ * kScale;
  if (used_ >= limit) return 0;
  const size_t n = std::min(bytes, (limit - used_) / Weight(1));
  used_ += Weight(n);
  return n;
}

void MemoryBudget::Release(size_t bytes) { used_ -= std::min(used_, Weight(bytes)); }

MemoryBudget& StackMemoryBudget() {
  static MemoryBudget budget(kStackMemoryBudget);
  return budget;
}

}  // namespace kestrel::netstack
