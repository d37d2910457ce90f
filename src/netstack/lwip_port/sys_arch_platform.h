/*
 * The two platform services the lwIP port builds on, one file per platform.
 */
#ifndef KESTREL_SYS_ARCH_PLATFORM_H
#define KESTREL_SYS_ARCH_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Nanoseconds of a clock that never goes back. */
uint64_t kestrel_monotonic_ns(void);

/** Fills `buf` from the operating system's CSPRNG; stops the process if it fails. */
void kestrel_random_bytes(void* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_SYS_ARCH_PLATFORM_H */
