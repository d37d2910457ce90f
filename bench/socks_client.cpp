// Implements the benchmarks' blocking TCP dialer and SOCKS5 CONNECT client.
#include "socks_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/ip.h"

namespace kestrel::bench {
namespace {

Error Errno(const std::string& what) { return Error(what + ": " + std::strerror(errno)); }

}  // namespace

std::string Endpoint::ToString() const {
  return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
         std::to_string(ip[3]) + ":" + std::to_string(port);
}

Result<Endpoint> ParseEndpoint(std::string_view text) {
  auto split = SplitHostPort(text);
  if (!split.ok()) return split.error();
  auto ip = ParseIP(split->first);
  if (!ip.ok() || !ip->IsV4()) return Error("not an IPv4 address: " + split->first);
  auto port = LookupTcpPort(split->second);
  if (!port.ok()) return port.error();
  Endpoint e;
  e.ip = ip->V4Bytes();
  e.port = *port;
  return e;
}

Result<int> DialTcp(const Endpoint& to, int receiveBuffer, const std::string& congestion) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  // Per socket, as the far server does: a namespace other than the host's
  // may only default to what the host allows every program.
  if (!congestion.empty() &&
      ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, congestion.data(),
                   static_cast<socklen_t>(congestion.size())) != 0) {
    Error err = Errno("TCP_CONGESTION " + congestion);
    ::close(fd);
    return err;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port);
  std::memcpy(&sa.sin_addr, to.ip.data(), 4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    Error err = Errno("connect " + to.ToString());
    ::close(fd);
    return err;
  }
  return fd;
}

Error SendAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("send");
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Error RecvAll(int fd, void* data, size_t len) {
  auto* p = static_cast<uint8_t*>(data);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::recv(fd, p + got, len - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("recv");
    }
    if (n == 0) return got == 0 ? Error::Eof() : Error::UnexpectedEof();
    got += static_cast<size_t>(n);
  }
  return {};
}

Result<int> Socks5Connect(const Endpoint& proxy, const Endpoint& dest, int receiveBuffer) {
  auto fd = DialTcp(proxy, receiveBuffer);
  if (!fd.ok()) return fd.error();
  auto fail = [&](Error err) -> Result<int> {
    ::close(*fd);
    return Error::Wrap("SOCKS5 " + dest.ToString(), std::move(err));
  };
  // Greeting, then the request once the method is chosen, as common clients do.
  const uint8_t greeting[3] = {5, 1, 0};
  if (Error err = SendAll(*fd, greeting, sizeof greeting)) return fail(err);
  uint8_t method[2];
  if (Error err = RecvAll(*fd, method, 2)) return fail(err);
  if (method[0] != 5 || method[1] != 0) return fail(Error("proxy refused the method"));
  uint8_t request[10] = {5, 1, 0, 1};
  std::memcpy(request + 4, dest.ip.data(), 4);
  request[8] = static_cast<uint8_t>(dest.port >> 8);
  request[9] = static_cast<uint8_t>(dest.port);
  if (Error err = SendAll(*fd, request, sizeof request)) return fail(err);
  uint8_t head[4];
  if (Error err = RecvAll(*fd, head, 4)) return fail(err);
  if (head[0] != 5) return fail(Error("bad reply version"));
  if (head[1] != 0) return fail(Error("reply code " + std::to_string(head[1])));
  size_t rest = 0;
  switch (head[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3: {
      uint8_t n;
      if (Error err = RecvAll(*fd, &n, 1)) return fail(err);
      rest = n + 2u;
      break;
    }
    default: return fail(Error("bad reply address type"));
  }
  uint8_t skip[256 + 2];
  if (Error err = RecvAll(*fd, skip, rest)) return fail(err);
  return *fd;
}

Result<int> Route::Dial(const Endpoint& dest) const {
  if (socks) return Socks5Connect(*socks, dest, receiveBuffer);
  return DialTcp(dest, receiveBuffer, congestion);
}

}  // namespace kestrel::bench
