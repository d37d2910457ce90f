/*
 * SipHash-2-4, a keyed hash whose output nobody can predict without the key.
 */
#ifndef KESTREL_SIPHASH_H
#define KESTREL_SIPHASH_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The 64-bit SipHash-2-4 of `in` under the 128-bit `key`. */
uint64_t kestrel_siphash24(const uint64_t key[2], const unsigned char* in, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_SIPHASH_H */
