// A far end made of the host's own kernel: the tunnel's packets go to a TUN
// device, so that servers in whatever network namespace holds the device
// answer the client with the kernel's TCP (its buffers, CUBIC, SACK).
#pragma once

#include <memory>
#include <string>

#include "base/asio.h"
#include "base/result.h"
#include "gateway_sim/packet_network.h"

namespace kestrel::sim {

/// Creates the TUN device `name` (bare IPv4 packets, no packet information)
/// and serves it on `io`. Needs Linux and the right to create devices
/// (root); the caller moves the device into a namespace and gives it
/// addresses and routes. Packets the device cannot take at once are dropped,
/// like a full queue's.
Result<std::unique_ptr<PacketNetwork>> OpenTunNetwork(asio::io_context& io, const std::string& name);

}  // namespace kestrel::sim
