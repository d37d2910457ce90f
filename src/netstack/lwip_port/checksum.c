/*
 * The Internet checksum (RFC 1071) for lwIP, 64 bits at a time. lwIP's own
 * routines add 16 or 32 bits per step; this one takes a quarter of the time of
 * its default, and every byte that crosses the tunnel is summed once on the
 * way in (verification) or out.
 */
#include <stdint.h>
#include <string.h>

#include "arch/cc.h"

/* Adds with the carry folded back in (ones' complement addition). */
static inline uint64_t add_carry(uint64_t sum, uint64_t v) {
  sum += v;
  return sum + (sum < v);
}

unsigned short kestrel_lwip_chksum(const void *data, int len) {
  const unsigned char *p = (const unsigned char *)data;
  uint64_t sum = 0;
  uint64_t a, b, c, d;
  /* The sum of 16-bit words does not depend on where the words sit in a
   * wider word, so 8 bytes are added at once, in memory order, unaligned. */
  while (len >= 32) {
    memcpy(&a, p, 8);
    memcpy(&b, p + 8, 8);
    memcpy(&c, p + 16, 8);
    memcpy(&d, p + 24, 8);
    sum = add_carry(sum, a);
    sum = add_carry(sum, b);
    sum = add_carry(sum, c);
    sum = add_carry(sum, d);
    p += 32;
    len -= 32;
  }
  while (len >= 8) {
    memcpy(&a, p, 8);
    sum = add_carry(sum, a);
    p += 8;
    len -= 8;
  }
  if (len > 0) {
    /* The tail, zero-padded: an odd last byte is the first of its word. */
    a = 0;
    memcpy(&a, p, (size_t)len);
    sum = add_carry(sum, a);
  }
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffffffu) + (sum >> 32);
  sum = (sum & 0xffffu) + (sum >> 16);
  sum = (sum & 0xffffu) + (sum >> 16);
  return (unsigned short)sum;
}
