// Implements the client send buffer on POSIX systems: a fixed, modest size
// instead of the kernel's autotuned one, so that a client that stops reading
// pins little kernel memory, while a local client that reads keeps up with
// what the tunnel delivers.
#include "proxy/client_send_buffer.h"

namespace kestrel::proxy {

// Linux doubles it for its bookkeeping. Measured: a quarter of this slowed one
// download through the proxy on a busy machine; this size did not, and a
// stalled client holds half a megabyte of the kernel's memory where an
// autotuned buffer held four.
constexpr int kClientSendBuffer = 256 * 1024;

void SetClientSendBuffer(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::send_buffer_size(kClientSendBuffer), ignored);
}

}  // namespace kestrel::proxy
