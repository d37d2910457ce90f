// The open packet tunnel: IP packets framed on the gateway connection.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/conn.h"
#include "sslvpn/tunnel_config.h"

namespace kestrel::sslvpn {

class Tunnel {
 public:
  explicit Tunnel(std::unique_ptr<Conn> conn);
  ~Tunnel();
  /// One IP packet from the gateway.
  awaitable<Result<std::vector<uint8_t>>> ReadPacket();
  /// Frames and writes one IP packet; whole frames never interleave.
  awaitable<Error> WritePacket(std::span<const uint8_t> packet);
  /// Closes the connection; pending reads and writes fail with Closed.
  Error Close();
  // (internals are the tunnel module's own)
 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// What OpenTunnel hands back.
struct OpenedTunnel {
  std::unique_ptr<Tunnel> tunnel;
  TunnelConfig config;
};

}  // namespace kestrel::sslvpn
