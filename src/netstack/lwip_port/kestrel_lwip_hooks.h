/*
 * Prototypes of the hooks that lwipopts.h installs into lwIP's core.
 */
#ifndef KESTREL_LWIP_HOOKS_H
#define KESTREL_LWIP_HOOKS_H

#include "lwip/arch.h"
#include "lwip/ip_addr.h"

#ifdef __cplusplus
extern "C" {
#endif

/** RFC 6528 initial sequence number for a new connection's 4-tuple. */
u32_t kestrel_lwip_tcp_isn(const ip_addr_t* local_ip, u16_t local_port,
                           const ip_addr_t* remote_ip, u16_t remote_port);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_LWIP_HOOKS_H */
