/*
 * SipHash-2-4 (Aumasson and Bernstein), 64-bit output: the keyed hash behind
 * the stack's initial sequence numbers and its ephemeral port choice.
 */
#include "siphash.h"

#define ROTL64(x, b) (uint64_t)(((x) << (b)) | ((x) >> (64 - (b))))
/* Works on the caller's locals v0 to v3 by name, so it expands only where those are in scope. */
#define SIPROUND                                                     \
  do {                                                               \
    v0 += v1; v1 = ROTL64(v1, 13); v1 ^= v0; v0 = ROTL64(v0, 32);    \
    v2 += v3; v3 = ROTL64(v3, 16); v3 ^= v2;                         \
    v0 += v3; v3 = ROTL64(v3, 21); v3 ^= v0;                         \
    v2 += v1; v1 = ROTL64(v1, 17); v1 ^= v2; v2 = ROTL64(v2, 32);    \
  } while (0)

/* Shifting bytes in from p[7] down to p[0] gives the same value on either byte order, at any
   alignment. */
static uint64_t load64_le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

uint64_t kestrel_siphash24(const uint64_t key[2], const unsigned char* in, size_t len) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  /* Whole words only: a 12-byte input takes one pass here and leaves four bytes for the tail. */
  const unsigned char* end = in + (len - len % 8);
  for (; in != end; in += 8) {
    uint64_t m = load64_le(in);
    v3 ^= m;
    SIPROUND;
    SIPROUND;
    v0 ^= m;
  }
  /* The length modulo 256 fills the top byte; at most seven tail bytes go below it, so they never
     overlap. */
  uint64_t b = (uint64_t)len << 56;
  for (size_t i = 0; i < len % 8; i++) b |= (uint64_t)in[i] << (8 * i);
  v3 ^= b;
  SIPROUND;
  SIPROUND;
  v0 ^= b;
  v2 ^= 0xff;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  SIPROUND;
  return v0 ^ v1 ^ v2 ^ v3;
}
