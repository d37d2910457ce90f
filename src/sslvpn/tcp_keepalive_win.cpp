// Implements SetKeepAlive with Windows' SIO_KEEPALIVE_VALS control, which
// sets the idle time and the probe interval together (the TCP_KEEPIDLE
// socket option is missing from older Windows versions).
#include <winsock2.h>
#include <mstcpip.h>

#include "sslvpn/tcp_keepalive.h"

namespace kestrel::sslvpn {

Error SetKeepAlive(asio::ip::tcp::socket& socket, std::chrono::seconds period) {
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(period.count() * 1000);
  DWORD returned = 0;
  if (WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
               &returned, nullptr, nullptr) != 0) {
    return Error::Wrap("set TCP keep-alive",
                       Error::FromCode({WSAGetLastError(), boost::system::system_category()}));
  }
  return {};
}

}  // namespace kestrel::sslvpn
