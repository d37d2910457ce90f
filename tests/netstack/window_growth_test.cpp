// How far the receive window grows after a round of reading.
#include "netstack/window_growth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel::netstack {
namespace {

TEST(ReceiveWindowTarget, GrowsAheadOfARisingReaderOnly) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    uint64_t taken, best, want;
  };
  const std::vector<Case> cases = {
      {"a steady reader gets twice its round", kMiB, kMiB, 2 * kMiB},
      {"a slower reader gets twice its round", kMiB, 4 * kMiB, 2 * kMiB},
      {"a reader whose rate doubled gets six times its round", 2 * kMiB, kMiB, 12 * kMiB},
      {"nothing read, nothing wanted", 0, kFirstRoundBytes, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReceiveWindowTarget(c.taken, c.best), c.want);
  }
  // A sudden jump asks for far more than 32 bits hold, where it would wrap to
  // a small window; the caller caps it at the largest window.
  EXPECT_GT(ReceiveWindowTarget(64 * kMiB, kFirstRoundBytes), uint64_t{1} << 32);
}

}  // namespace
}  // namespace kestrel::netstack
