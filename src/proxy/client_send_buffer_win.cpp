// Implements the client send buffer on Windows: left to the system. An
// explicit SO_SNDBUF there turns off the send buffer's automatic tuning, and
// gains nothing: Windows sizes a connection's send backlog from its own
// bandwidth and round trip (small for a local client, so a client that stops
// reading pins little), and the relay's overlapped writes wait in the
// relay's own buffer, not in the kernel's.
#include "proxy/client_send_buffer.h"

namespace kestrel::proxy {

void SetClientSendBuffer(asio::ip::tcp::socket&) {}

}  // namespace kestrel::proxy
