// Implements the host listener: the address lookup, then socket, the
// platform's address option, bind and listen.
#include "cli/listener.h"

#include "base/ip.h"
#include "cli/listen_options.h"

namespace kestrel::cli {

// Listen splits the address, resolves the port and then the host, and takes the socket through
// open, address option, bind and listen in that order. Each failing step returns at once, and the
// acceptor, held by the shared pointer, closes its socket as it is destroyed.
Result<std::shared_ptr<asio::ip::tcp::acceptor>> Listen(asio::io_context& io,
                                                        const std::string& address) {
  auto fail = [&](const std::string& step, const boost::system::error_code& ec) {
    return Error::Wrap("listen tcp " + address, Error::Wrap(step, Error::FromCode(ec)));
  };
  auto split = SplitHostPort(address);
  if (!split.ok()) return Error::Wrap("listen tcp " + address, split.error());
  auto port = LookupTcpPort(split->second);
  if (!port.ok()) return Error::Wrap("listen tcp " + address, port.error());

  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), *port);
  if (!split->first.empty()) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(split->first, split->second, ec);
    if (ec || results.empty()) return fail("lookup " + split->first, ec);
    // Only the first address found is used; its family decides whether the socket opened below is
    // IPv4 or IPv6.
    endpoint = results.begin()->endpoint();
  }
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  SetListenAddressOptions(*acceptor);
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return acceptor;
}

}  // namespace kestrel::cli
