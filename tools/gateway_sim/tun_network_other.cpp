// Implements the TUN far end where there are no TUN devices: it is refused.
#include "gateway_sim/tun_network.h"

namespace kestrel::sim {

Result<std::unique_ptr<PacketNetwork>> OpenTunNetwork(asio::io_context&, const std::string&) {
  return Error("TUN devices are supported on Linux only");
}

}  // namespace kestrel::sim
