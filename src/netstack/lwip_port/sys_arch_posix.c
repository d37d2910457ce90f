/*
 * The platform services lwIP needs on POSIX systems: a monotonic clock and
 * random bytes from the kernel's CSPRNG.
 */
#include <errno.h>
#include <sys/random.h>
#include <time.h>

#include "lwip/arch.h"
#include "sys_arch_platform.h"

uint64_t kestrel_monotonic_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

/* Without the CSPRNG there is no safe fallback (predictable ports and
 * sequence numbers), so failure stops the process. */
void kestrel_random_bytes(void* buf, size_t len) {
  unsigned char* p = (unsigned char*)buf;
  while (len > 0) {
    ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      LWIP_PLATFORM_ASSERT("getrandom failed");
    }
    p += n;
    len -= (size_t)n;
  }
}
