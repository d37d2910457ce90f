// What the tunnel hands its client's packets to: the simulator's built-in
// private network, or a TUN device of the host's kernel.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace kestrel::sim {

class PacketNetwork {
 public:
  /// Receives each packet's bytes, valid only during the call.
  using Output = std::function<void(std::span<const uint8_t> packet)>;
  virtual ~PacketNetwork() = default;
  /// Delivers one IPv4 packet that the client sent through the tunnel.
  virtual void Inject(std::span<const uint8_t> packet) = 0;
  /// Where the network's packets for the client go (one tunnel at a time;
  /// an empty function drops them). It may be called from inside Inject, so
  /// it must queue the packet and must not call Inject itself.
  virtual void SetOutput(Output output) = 0;
};

}  // namespace kestrel::sim
