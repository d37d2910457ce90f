// The user-space TCP/IP stack that owns the tunnel's virtual address.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/packet_link.h"
#include "base/result.h"

namespace kestrel::netstack {

/// The congestion controller of the stack's TCP connections.
enum class CongestionControl {
  kBbr,      ///< model-based (netstack/bbr.h): random loss on the path costs it little
  kNewReno,  ///< lwIP's loss-based sender: each loss halves the window
};

/// What the stack needs to know of the network it joins.
struct StackConfig {
  IPAddr address;                 ///< the stack's own IPv4 address
  int prefixLen = 32;            ///< of the address's network
  std::vector<IPAddr> dnsServers;  ///< for LookupIPv4, in order of preference
  /// The controller of every TCP connection the stack opens.
  CongestionControl congestionControl = CongestionControl::kBbr;
};

class Netstack {
 public:
  /// Builds the stack on config.address/prefixLen. Runs on `io`'s thread.
  static Result<std::unique_ptr<Netstack>> New(asio::io_context& io, const StackConfig& config);
  ~Netstack();
  /// Closes the outbound queue and every endpoint of the stack.
  void Close();
  /// Moves packets between the link and the stack until cancelled or failed.
  /// Closes the link on its way out and returns only once nothing uses it.
  awaitable<Error> RunPacketPump(Context ctx, PacketLink& link);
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
