// The send buffer of the accepted SOCKS5 client sockets, which differs by
// platform.
#pragma once

#include "base/asio.h"

namespace kestrel::proxy {

/// Sizes the send buffer of a newly accepted client socket, or leaves it to
/// the system where that is better. Failure is not an error: the socket then
/// keeps the system's buffer.
void SetClientSendBuffer(asio::ip::tcp::socket& socket);

}  // namespace kestrel::proxy
