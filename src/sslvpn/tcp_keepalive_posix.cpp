// Implements SetKeepAlive with Linux's TCP_KEEPIDLE, TCP_KEEPINTVL and
// TCP_KEEPCNT, and TCP_USER_TIMEOUT as the bound on unacknowledged data.
#include "sslvpn/tcp_keepalive.h"

#include <algorithm>
#include <cerrno>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace kestrel::sslvpn {
namespace {

// Probes after the first one; their spacing divides what is left of
// `deadAfter` once the idle period has passed.
constexpr int kProbes = 3;

Error SetTcpOption(asio::ip::tcp::socket& socket, int option, int value, const char* what) {
  if (::setsockopt(socket.native_handle(), IPPROTO_TCP, option, &value, sizeof value) != 0) {
    return Error::Wrap(what, Error::FromCode({errno, boost::system::system_category()}));
  }
  return {};
}

}  // namespace

Error SetKeepAlive(asio::ip::tcp::socket& socket, std::chrono::seconds period,
                   std::chrono::seconds deadAfter) {
  boost::system::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  if (ec) return Error::Wrap("set TCP keep-alive", Error::FromCode(ec));
  const int idle = static_cast<int>(period.count());
  const int interval = std::max(1, static_cast<int>((deadAfter - period).count()) / kProbes);
  // With a user time-out set, Linux ends an unanswered keep-alive once that
  // time has passed since the last segment heard, as well as data that has
  // waited that long for its acknowledgement.
  const int userTimeoutMs = static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(deadAfter).count());
  if (Error err = SetTcpOption(socket, TCP_KEEPIDLE, idle, "set TCP keep-alive period")) return err;
  if (Error err = SetTcpOption(socket, TCP_KEEPINTVL, interval, "set TCP keep-alive interval")) {
    return err;
  }
  if (Error err = SetTcpOption(socket, TCP_KEEPCNT, kProbes, "set TCP keep-alive count")) return err;
  return SetTcpOption(socket, TCP_USER_TIMEOUT, userTimeoutMs, "set TCP user timeout");
}

}  // namespace kestrel::sslvpn
