// The deterministic byte stream that the source service and the HTTP server's
// generated files send, so that a receiver can check every byte it got.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrel::sim {

/// The stream repeats with this period, a prime, so that a segment that is
/// lost, repeated or moved by a whole number of MSS-sized blocks shows up.
inline constexpr size_t kPatternPeriod = 65521;

/// A table of kPatternPeriod + 65535 bytes: any run of up to 65535 bytes
/// starting at offset % kPatternPeriod is contiguous in it.
inline const uint8_t* PatternTable() {
  static const auto table = [] {
    static std::array<uint8_t, kPatternPeriod + 65535> t;
    uint32_t x = 0x9E3779B9u;
    for (size_t i = 0; i < kPatternPeriod; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      t[i] = static_cast<uint8_t>(x >> 24);
    }
    for (size_t i = kPatternPeriod; i < t.size(); ++i) t[i] = t[i - kPatternPeriod];
    return t.data();
  }();
  return table;
}

/// The byte at position `offset` of the stream.
inline uint8_t PatternByte(uint64_t offset) { return PatternTable()[offset % kPatternPeriod]; }

/// Whether `data` equals the stream from position `offset` on.
inline bool MatchesPattern(uint64_t offset, std::span<const uint8_t> data) {
  const uint8_t* table = PatternTable();
  size_t done = 0;
  while (done < data.size()) {
    size_t pos = (offset + done) % kPatternPeriod;
    size_t n = std::min<size_t>(data.size() - done, 65535);
    for (size_t i = 0; i < n; ++i) {
      if (data[done + i] != table[pos + i]) return false;
    }
    done += n;
  }
  return true;
}

}  // namespace kestrel::sim
