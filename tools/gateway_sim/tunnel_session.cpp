// Placeholder tunnel session: refuses every tunnel request by closing the
// connection.
#include "gateway_sim/tunnel_session.h"

namespace kestrel::sim {

awaitable<void> ServeTunnel(std::unique_ptr<SimTlsStream> stream, std::array<uint8_t, 2>,
                            std::shared_ptr<SimState>) {
  boost::system::error_code ec;
  stream->lowest_layer().close(ec);
  co_return;
}

}  // namespace kestrel::sim
