// Helpers shared by the fuzz targets: the check that reports a broken
// invariant, and the pseudo-random cutting of an input into read sizes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace kestrel::fuzz {

/// How a FuzzConn cuts its input: the largest piece one read returns is
/// 2^(shape % 17) bytes (1 to 65536), each read takes a pseudo-random size up
/// to it, and bit 7 of `shape` makes the end of the input a connection reset
/// instead of a clean end of stream.
struct Chunking {
  uint8_t shape = 0;
  uint32_t state = 0x9e3779b9;

  size_t Next(size_t want) {
    const size_t max = size_t{1} << (shape % 17);
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return std::min(want, 1 + state % max);
  }
  bool EndsWithReset() const { return (shape & 0x80) != 0; }
};

inline std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace kestrel::fuzz

/// Aborts with a message when `cond` is false: a broken invariant.
#define KESTREL_FUZZ_CHECK(cond)                                                    \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (false)
