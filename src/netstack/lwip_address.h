// Conversions between the program's IPv4 addresses (host byte order, as
// IPAddr::V4Uint() gives them) and lwIP's, which are in network byte order.
#pragma once

#include <cstdint>

#include "base/asio.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/ip_addr.h"

namespace kestrel::netstack {

/// lwIP's IPv4 address for `hostOrder`.
inline ip4_addr_t ToLwipIp4(uint32_t hostOrder) {
  ip4_addr_t a;
  ip4_addr_set_u32(&a, lwip_htonl(hostOrder));
  return a;
}

/// lwIP's generic address, of the IPv4 type, for `hostOrder`.
inline ip_addr_t ToLwipIp(uint32_t hostOrder) {
  ip_addr_t a;
  ip_addr_set_ip4_u32_val(a, lwip_htonl(hostOrder));
  return a;
}

/// The endpoint of an lwIP IPv4 address and a port.
inline asio::ip::tcp::endpoint EndpointOf(const ip4_addr_t& addr, uint16_t port) {
  return {asio::ip::address_v4(lwip_ntohl(ip4_addr_get_u32(&addr))), port};
}

}  // namespace kestrel::netstack
