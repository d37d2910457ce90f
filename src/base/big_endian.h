// Big-endian loads and stores: the byte order of every number on the tunnel,
// on the SOCKS5 wire and in IP, TCP, UDP and DNS headers.
#pragma once

#include <cstdint>

namespace kestrel {

/// The 16-bit number in p[0..1], most significant byte first.
inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

/// The 32-bit number in p[0..3], most significant byte first.
inline uint32_t LoadBE32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

/// Writes `v` to p[0..1], most significant byte first.
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

/// Writes `v` to p[0..3], most significant byte first.
inline void StoreBE32(uint8_t* p, uint32_t v) {
  StoreBE16(p, static_cast<uint16_t>(v >> 16));
  StoreBE16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace kestrel
