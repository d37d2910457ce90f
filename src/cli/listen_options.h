// The address-sharing option of the SOCKS5 listening socket.
#pragma once

#include "base/asio.h"

namespace kestrel::cli {

/// Sets, on an open listening socket before bind, the option that lets a
/// restarted proxy take its port again at once while still refusing a port
/// another process listens on. Failure is not an error: bind then decides.
void SetListenAddressOptions(asio::ip::tcp::acceptor& acceptor);

}  // namespace kestrel::cli
