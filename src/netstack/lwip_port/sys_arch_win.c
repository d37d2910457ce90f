/*
 * The platform services lwIP needs on Windows: a monotonic clock from the
 * performance counter and random bytes from the system's CSPRNG.
 */
#include <windows.h>
#include <bcrypt.h>

#include "lwip/arch.h"
#include "sys_arch_platform.h"

uint64_t kestrel_monotonic_ns(void) {
  static LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  /* Split the division so that the product cannot overflow. */
  uint64_t ticks = (uint64_t)now.QuadPart, freq = (uint64_t)frequency.QuadPart;
  return ticks / freq * 1000000000u + ticks % freq * 1000000000u / freq;
}

/* Without the CSPRNG there is no safe fallback (predictable ports and
 * sequence numbers), so failure stops the process. */
void kestrel_random_bytes(void* buf, size_t len) {
  if (!BCRYPT_SUCCESS(BCryptGenRandom(NULL, (PUCHAR)buf, (ULONG)len,
                                      BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    LWIP_PLATFORM_ASSERT("BCryptGenRandom failed");
  }
}
