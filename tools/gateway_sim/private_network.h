// The simulator's private network behind the tunnel: its own user-space
// stack serving echo, discard, source, HTTP and DNS at fixed addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace kestrel::sim {

struct PrivateNetworkOptions;  // sim_options.h

class PrivateNetwork {
 public:
  using Output = std::function<void(std::vector<uint8_t> packet)>;
  PrivateNetwork(boost::asio::io_context& io, const PrivateNetworkOptions& options);
  ~PrivateNetwork();
  /// Delivers one IPv4 packet that the client sent through the tunnel.
  void Inject(std::span<const uint8_t> packet);
  /// Where the network's packets for the client go (one tunnel at a time).
  void SetOutput(Output output);

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace kestrel::sim
