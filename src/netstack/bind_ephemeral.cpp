// Implements the ephemeral binds: ports come from StackEphemeralPorts, and a
// port that lwIP reports in use (by any connection, TIME_WAIT included) is
// passed over for the next one.
#include "netstack/bind_ephemeral.h"

#include "netstack/ephemeral_ports.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/ip4.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

namespace kestrel::netstack {

namespace {

// The address the connection will come from: that of the interface the
// route to `remote` picks (0 when there is none; connecting then fails).
uint32_t SourceFor(const ip_addr_t& remote) {
  netif* nif = ip4_route(ip_2_ip4(&remote));
  return nif ? lwip_ntohl(ip4_addr_get_u32(netif_ip4_addr(nif))) : 0;
}

template <typename Bind>
err_t BindWith(EphemeralPorts::Protocol protocol, const ip_addr_t& remote, u16_t port,
               Bind bind) {
  err_t last = ERR_USE;
  const uint16_t chosen = StackEphemeralPorts().Choose(
      protocol, SourceFor(remote), lwip_ntohl(ip4_addr_get_u32(ip_2_ip4(&remote))), port,
      [&](uint16_t candidate) {
        last = bind(candidate);
        // Only a port in use is worth passing over; any other error would
        // come back for every port.
        return last != ERR_USE;
      });
  return chosen == 0 ? ERR_USE : last;
}

}  // namespace

err_t BindEphemeral(tcp_pcb* pcb, const ip_addr_t& remote, u16_t port) {
  return BindWith(EphemeralPorts::Protocol::kTcp, remote, port,
                  [pcb](uint16_t p) { return tcp_bind(pcb, IP4_ADDR_ANY, p); });
}

err_t BindEphemeral(udp_pcb* pcb, const ip_addr_t& remote, u16_t port) {
  return BindWith(EphemeralPorts::Protocol::kUdp, remote, port,
                  [pcb](uint16_t p) { return udp_bind(pcb, IP4_ADDR_ANY, p); });
}

}  // namespace kestrel::netstack
