// The host's TCP listener that the SOCKS5 server accepts on.
#pragma once

#include <memory>
#include <string>

#include "base/asio.h"
#include "base/result.h"

namespace kestrel::cli {

/// Opens a listening socket at a host:port text; an empty host means every
/// local address. Errors read "listen tcp <address>: ..." with the step that
/// failed (lookup, socket, bind, listen).
Result<std::shared_ptr<asio::ip::tcp::acceptor>> Listen(asio::io_context& io,
                                                        const std::string& address);

}  // namespace kestrel::cli
