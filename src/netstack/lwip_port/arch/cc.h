/*
 * Compiler and platform glue for lwIP: byte order from the compiler, a
 * CSPRNG for LWIP_RAND, and assertions that print and abort instead of
 * letting a broken invariant corrupt memory.
 */
#ifndef KESTREL_LWIP_ARCH_CC_H
#define KESTREL_LWIP_ARCH_CC_H

#include <stdio.h>
#include <stdlib.h>

/* The C library's <endian.h> may already have defined these (same values). */
#ifndef BYTE_ORDER
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define BYTE_ORDER BIG_ENDIAN
#else
#define BYTE_ORDER LITTLE_ENDIAN
#endif
#endif

/* lwIP's own debug output is off; keep the hook quiet and cheap. */
#define LWIP_PLATFORM_DIAG(x) do { } while (0)

/* A failed lwIP assertion is a bug in the stack or in its use: stop at once. */
#define LWIP_PLATFORM_ASSERT(x)                                              \
  do {                                                                       \
    fprintf(stderr, "lwIP assertion \"%s\" failed at %s:%d\n", (x), __FILE__, \
            __LINE__);                                                       \
    fflush(stderr);                                                          \
    abort();                                                                 \
  } while (0)

#ifdef __cplusplus
extern "C" {
#endif

/** 32 random bits from the operating system's CSPRNG. */
unsigned int kestrel_lwip_rand(void);

/** The 16-bit ones' complement sum of `len` bytes, in memory order (LWIP_CHKSUM). */
unsigned short kestrel_lwip_chksum(const void *data, int len);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_LWIP_ARCH_CC_H */
