// The simulator's private network behind the tunnel: its own user-space
// stack serving echo, discard, source, HTTP and DNS at fixed addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "gateway_sim/packet_network.h"

namespace kestrel::sim {

struct PrivateNetworkOptions;  // private_network_options.h

/// The network runs on the process's one lwIP instance, on the thread of `io`
/// (construct, use and destroy it there). One PrivateNetwork at a time.
class PrivateNetwork final : public PacketNetwork {
 public:
  PrivateNetwork(boost::asio::io_context& io, const PrivateNetworkOptions& options);
  ~PrivateNetwork() override;
  PrivateNetwork(const PrivateNetwork&) = delete;
  PrivateNetwork& operator=(const PrivateNetwork&) = delete;
  /// Delivers one IPv4 packet that the client sent through the tunnel.
  /// Packets for addresses the network does not own are dropped.
  void Inject(std::span<const uint8_t> packet) override;
  /// Where the network's packets for the client go (one tunnel at a time;
  /// an empty function drops them). It is called from inside the stack, so
  /// it must queue the packet and must not call Inject itself.
  void SetOutput(Output output) override;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace kestrel::sim
