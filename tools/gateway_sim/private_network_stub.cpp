// Stand-in for the private network until its stack is in: drops every packet.
#include "gateway_sim/private_network.h"

namespace kestrel::sim {

struct PrivateNetwork::Impl {};

PrivateNetwork::PrivateNetwork(boost::asio::io_context&, const PrivateNetworkOptions&)
    : impl_(nullptr) {}
PrivateNetwork::~PrivateNetwork() = default;
void PrivateNetwork::Inject(std::span<const uint8_t>) {}
void PrivateNetwork::SetOutput(Output) {}

}  // namespace kestrel::sim
