// How far a window grows after a round trip.
#include "netstack/window_growth.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrel::netstack {
namespace {

TEST(WindowTarget, GrowsAheadOnlyOfARoundThatOutgrowsTheWindow) {
  constexpr uint64_t kMiB = 1024 * 1024;
  struct Case {
    std::string name;
    uint64_t moved, best, window, want;
  };
  const std::vector<Case> cases = {
      {"a steady reader gets twice its round", kMiB, kMiB, kMiB, 2 * kMiB},
      {"a slower reader gets twice its round", kMiB, 4 * kMiB, 8 * kMiB, 2 * kMiB},
      {"a window-limited reader whose rate doubled gets six times its round", 2 * kMiB, kMiB,
       2 * kMiB, 12 * kMiB},
      {"a steeper rise counts as a doubling", 8 * kMiB, kMiB, 8 * kMiB, 48 * kMiB},
      {"a rise inside half the window gets twice its round", 2 * kMiB, kMiB, 8 * kMiB, 4 * kMiB},
      {"nothing read, nothing wanted", 0, kFirstRoundBytes, 64 * 1024, 0},
      // Uncapped, the sum would need more than 32 bits; the caller caps it at
      // the largest window.
      {"large windows do not wrap", 1024 * kMiB, 512 * kMiB, 1024 * kMiB, 6 * 1024 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WindowTarget(c.moved, c.best, c.window), c.want);
  }
}

}  // namespace
}  // namespace kestrel::netstack
