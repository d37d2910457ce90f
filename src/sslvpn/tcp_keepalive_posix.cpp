// Implements SetKeepAlive with the POSIX/Linux TCP_KEEPIDLE and TCP_KEEPINTVL
// socket options.
#include "sslvpn/tcp_keepalive.h"

#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kestrel::sslvpn {

Error SetKeepAlive(asio::ip::tcp::socket& socket, std::chrono::seconds period) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return Error::Wrap("set TCP keep-alive", Error::FromCode(ec));
  const int seconds = static_cast<int>(period.count());
  for (int option : {TCP_KEEPIDLE, TCP_KEEPINTVL}) {
    if (::setsockopt(socket.native_handle(), IPPROTO_TCP, option, &seconds, sizeof seconds) != 0) {
      return Error::Wrap("set TCP keep-alive period",
                         Error::FromCode({errno, boost::system::system_category()}));
    }
  }
  return {};
}

}  // namespace kestrel::sslvpn
