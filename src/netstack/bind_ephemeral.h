// Binds the stack's new TCP and UDP pcbs to an ephemeral port of our own
// choice before they connect, instead of lwIP's next-in-line port.
#pragma once

#include "lwip/err.h"
#include "lwip/ip_addr.h"

struct tcp_pcb;
struct udp_pcb;

namespace kestrel::netstack {

/// Binds `pcb` (new, unbound) to any local address and a free port chosen by
/// StackEphemeralPorts for a connection to `remote`:`port`. ERR_USE when
/// every port of the range is taken.
err_t BindEphemeral(tcp_pcb* pcb, const ip_addr_t& remote, u16_t port);
err_t BindEphemeral(udp_pcb* pcb, const ip_addr_t& remote, u16_t port);

}  // namespace kestrel::netstack
