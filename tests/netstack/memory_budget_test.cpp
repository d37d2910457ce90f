// The stack's memory budget at its real size.
#include "netstack/memory_budget.h"

#include <gtest/gtest.h>

namespace kestrel::netstack {
namespace {

constexpr size_t kFloor = 64 * 1024;
constexpr size_t kMiB = 1024 * 1024;

// At the default limit the budget's totals, kept in sixteenths of a byte,
// pass 2^32: the grant beyond a connection's floor must still be whole on a
// build whose size_t has 32 bits.
TEST(MemoryBudget, GrantsBeyondTheFloorAtTheDefaultLimit) {
  MemoryBudget budget(kStackMemoryBudget);
  budget.Reserve(kFloor);
  EXPECT_EQ(budget.TryReserve(kMiB), kMiB);
  EXPECT_EQ(budget.used(), (kFloor + kMiB) * 17 / 16);
  budget.Release(kFloor + kMiB);
  EXPECT_EQ(budget.used(), 0u);
}

// Grants stop at the limit and resume when memory comes back; floors are
// counted beyond it, and releasing them brings the total back exactly.
TEST(MemoryBudget, StopsAtTheLimitAndResumesAfterARelease) {
  MemoryBudget budget(kStackMemoryBudget);
  uint64_t granted = 0;
  for (size_t got; (got = budget.TryReserve(16 * kMiB)) > 0;) granted += got;
  EXPECT_EQ(granted, kStackMemoryBudget * 16 / 17);  // each byte weighs 17/16
  EXPECT_LE(budget.used(), kStackMemoryBudget);
  EXPECT_EQ(budget.TryReserve(1), 0u);

  budget.Reserve(kFloor);  // a new connection's floor, beyond the limit
  EXPECT_GT(budget.used(), kStackMemoryBudget);
  EXPECT_EQ(budget.TryReserve(kMiB), 0u);

  budget.Release(kFloor + kMiB);
  EXPECT_EQ(budget.TryReserve(2 * kMiB), kMiB);  // what the release freed beyond the limit
  budget.Release(static_cast<size_t>(granted));
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace kestrel::netstack
