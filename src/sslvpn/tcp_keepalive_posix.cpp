// Implements SetKeepAlive with the POSIX/Linux TCP_KEEPIDLE and TCP_KEEPINTVL
// socket options.
#include "sslvpn/tcp_keepalive.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace kestrel::sslvpn {

Error SetKeepAlive(asio::ip::tcp::socket& socket, std::chrono::seconds period) {
  using Idle = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>;
  using Interval = asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>;
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (!ec) socket.set_option(Idle(static_cast<int>(period.count())), ec);
  if (!ec) socket.set_option(Interval(static_cast<int>(period.count())), ec);
  if (ec) return Error::Wrap("set TCP keep-alive", Error::FromCode(ec));
  return {};
}

}  // namespace kestrel::sslvpn
