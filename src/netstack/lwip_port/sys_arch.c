/*
 * The services lwIP needs from its port: a millisecond monotonic clock
 * (sys_now) and the TCP sender's microsecond one (tcp_cc_now_us), random
 * numbers (LWIP_RAND), and RFC 6528 initial sequence numbers: a
 * SipHash-2-4 of the connection's 4-tuple under a per-process
 * secret key, plus a 4-microsecond clock. The platform's clock and random
 * bytes come from sys_arch_posix.c or sys_arch_win.c.
 */
#include <stdint.h>
#include <string.h>

#include "lwip/arch.h"
#include "lwip/ip_addr.h"
#include "lwip/sys.h"
#include "kestrel_lwip_hooks.h"
#include "siphash.h"
#include "tcp_cc.h"
#include "sys_arch_platform.h"

u32_t sys_now(void) { return (u32_t)(kestrel_monotonic_ns() / 1000000u); }

/* The TCP sender's clock; a test may hold it at a time of its choosing. */
static u64_t test_clock_us = 0;

u64_t tcp_cc_now_us(void) {
  return test_clock_us != 0 ? test_clock_us : (u64_t)(kestrel_monotonic_ns() / 1000u);
}

void tcp_cc_set_test_clock(u64_t now_us) { test_clock_us = now_us; }

unsigned int kestrel_lwip_rand(void) {
  unsigned int v;
  kestrel_random_bytes(&v, sizeof v);
  return v;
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
  return m + (u32_t)kestrel_siphash24(key, tuple, sizeof tuple);
}
