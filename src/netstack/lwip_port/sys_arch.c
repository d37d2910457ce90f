/*
 * The services lwIP needs from its port: a millisecond monotonic clock
 * (sys_now), random numbers (LWIP_RAND), and RFC 6528 initial sequence
 * numbers: a SipHash-2-4 of the connection's 4-tuple under a per-process
 * secret key, plus a 4-microsecond clock. The platform's clock and random
 * bytes come from sys_arch_posix.c or sys_arch_win.c.
 */
#include <stdint.h>
#include <string.h>

#include "lwip/arch.h"
#include "lwip/ip_addr.h"
#include "lwip/sys.h"
#include "kestrel_lwip_hooks.h"
#include "sys_arch_platform.h"

u32_t sys_now(void) { return (u32_t)(kestrel_monotonic_ns() / 1000000u); }

unsigned int kestrel_lwip_rand(void) {
  unsigned int v;
  kestrel_random_bytes(&v, sizeof v);
  return v;
}

/* ---- SipHash-2-4 (Aumasson and Bernstein), 64-bit output ---- */

#define ROTL64(x, b) (uint64_t)(((x) << (b)) | ((x) >> (64 - (b))))
#define SIPROUND                                                     \
  do {                                                               \
    v0 += v1; v1 = ROTL64(v1, 13); v1 ^= v0; v0 = ROTL64(v0, 32);    \
    v2 += v3; v3 = ROTL64(v3, 16); v3 ^= v2;                         \
    v0 += v3; v3 = ROTL64(v3, 21); v3 ^= v0;                         \
    v2 += v1; v1 = ROTL64(v1, 17); v1 ^= v2; v2 = ROTL64(v2, 32);    \
  } while (0)

static uint64_t load64_le(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

static uint64_t siphash24(const uint64_t key[2], const unsigned char* in, size_t len) {
  uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
  uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
  uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
  uint64_t v3 = 0x7465646279746573ULL ^ key[1];
  const unsigned char* end = in + (len - len % 8);
  for (; in != end; in += 8) {
    uint64_t m = load64_le(in);
    v3 ^= m;
    SIPROUND;
    SIPROUND;
    v0 ^= m;
  }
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

u32_t kestrel_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port,
                           const ip_addr_t* remote_ip, u16_t remote_port) {
  /* lwIP runs on one thread per process, so a lazily made key needs no lock. */
  static uint64_t key[2];
  static int have_key = 0;
  if (!have_key) {
    kestrel_random_bytes(key, sizeof key);
    have_key = 1;
  }
  unsigned char tuple[12];
  u32_t local = ip4_addr_get_u32(ip_2_ip4(local_ip));
  u32_t remote = ip4_addr_get_u32(ip_2_ip4(remote_ip));
  memcpy(tuple, &local, 4);
  memcpy(tuple + 4, &remote, 4);
  memcpy(tuple + 8, &local_port, 2);
  memcpy(tuple + 10, &remote_port, 2);
  /* ISN = M + F(4-tuple, secret), M ticking every 4 microseconds. */
  u32_t m = (u32_t)(kestrel_monotonic_ns() / 4000u);
  return m + (u32_t)siphash24(key, tuple, sizeof tuple);
}
