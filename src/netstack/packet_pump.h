// The packet path between the stack's interface and a packet link: what the
// stack sends leaves through a bounded queue, and the pump's two tasks move
// packets in both directions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/asio.h"
#include "base/context.h"
#include "base/packet_link.h"
#include "netstack/packet_queue.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/netif.h"

namespace kestrel::netstack {

/// The interface's link: bare IPv4 packets out into the queue, in from the pump.
struct InterfaceLink {
  static constexpr uint16_t kMtu = 1500;

  explicit InterfaceLink(const asio::any_io_executor& ex) : queue(ex) {}

  /// lwIP's initialisation hook for the interface.
  static err_t Init(netif* nif);

  /// Called by lwIP for every packet it sends. Never waits: a full queue
  /// drops the packet and tells lwIP there is no buffer (TCP retransmits).
  static err_t Output(netif* nif, pbuf* p, const ip4_addr_t* nextHop);

  /// Hands one inbound IPv4 packet to lwIP, which processes it at once.
  void Inject(std::span<const uint8_t> packet);

  netif nif{};
  bool attached = false;
  PacketQueue queue;
};

/// Moves packets between `link` and the stack's interface until `ctx` ends,
/// the outbound queue closes or a direction fails. On its way out it cancels
/// both directions, closes `link` and waits for both, so nothing uses `link`
/// once it returns. A clean end (cancelled or closed) gives no error;
/// otherwise the first failure, as "VPN receive: ..." or "VPN send: ...".
awaitable<Error> PumpPackets(Context ctx, std::shared_ptr<InterfaceLink> iface, PacketLink& link);

}  // namespace kestrel::netstack
