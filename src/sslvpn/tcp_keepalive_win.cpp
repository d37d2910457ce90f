// Implements SetKeepAlive with Windows' SIO_KEEPALIVE_VALS control, which
// sets the idle time and the probe interval together (the TCP_KEEPIDLE
// socket option is missing from older Windows versions), and TCP_MAXRT as
// the bound on retransmissions of unacknowledged data.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mstcpip.h>

#include "sslvpn/tcp_keepalive.h"

#include <algorithm>

namespace kestrel::sslvpn {
namespace {

// Windows sends this many keep-alive probes before it gives up, a number
// that no option changes (since Vista); the interval is what we can set.
constexpr int kWindowsProbes = 10;
// TCP_MAXRT from the Windows SDK's ws2ipdef.h (Vista and later), which
// MinGW's headers lack: the retransmission time-out in seconds.
constexpr int kTcpMaxRt = 5;

Error LastError(const char* what) {
  return Error::Wrap(what, Error::FromCode({WSAGetLastError(), boost::system::system_category()}));
}

}  // namespace

Error SetKeepAlive(asio::ip::tcp::socket& socket, std::chrono::seconds period,
                   std::chrono::seconds deadAfter) {
  const auto interval =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadAfter - period) / kWindowsProbes;
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(period.count() * 1000);
  values.keepaliveinterval = static_cast<ULONG>(std::max<long long>(1, interval.count()));
  DWORD returned = 0;
  if (WSAIoctl(socket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
               &returned, nullptr, nullptr) != 0) {
    return LastError("set TCP keep-alive");
  }
  // In whole seconds; the connection fails once data has gone
  // unacknowledged this long.
  const DWORD maxRetransmit = static_cast<DWORD>(deadAfter.count());
  // A socket layer that does not offer the option (Wine's, for one) answers
  // WSAENOPROTOOPT: the connection then keeps the system's own limit, and the
  // keep-alive above still bounds an idle path.
  if (setsockopt(socket.native_handle(), IPPROTO_TCP, kTcpMaxRt,
                 reinterpret_cast<const char*>(&maxRetransmit), sizeof maxRetransmit) != 0 &&
      WSAGetLastError() != WSAENOPROTOOPT) {
    return LastError("set TCP retransmission limit");
  }
  return {};
}

}  // namespace kestrel::sslvpn
