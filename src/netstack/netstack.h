// The user-space TCP/IP stack that owns the tunnel's virtual address.
#pragma once

#include <memory>
#include <string>

#include "base/conn.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/result.h"
#include "sslvpn/tunnel.h"
#include "sslvpn/tunnel_config.h"

namespace kestrel::netstack {

class Netstack {
 public:
  /// Builds the stack on config.VirtualIP/PrefixLen. Runs on `io`'s thread.
  static Result<std::unique_ptr<Netstack>> New(asio::io_context& io,
                                               const sslvpn::TunnelConfig& config);
  ~Netstack();
  /// Closes the outbound queue and every endpoint of the stack.
  void Close();
  /// Moves packets between the tunnel and the stack until cancelled or failed.
  awaitable<Error> RunPacketPump(Context ctx, sslvpn::Tunnel& tunnel);
  /// A TCP connection through the tunnel to an IPv4 literal host:port.
  awaitable<Result<std::unique_ptr<Conn>>> DialContext(Context ctx, std::string network,
                                                       std::string address);
  /// Resolves a host to one IPv4 address with the gateway's DNS server.
  awaitable<Result<IPAddr>> LookupIPv4(Context ctx, std::string host);

 private:
  struct Impl;
  explicit Netstack(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel::netstack
