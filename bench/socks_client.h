// Blocking TCP and SOCKS5 client helpers for the load generators: dial a
// destination straight or through a SOCKS5 proxy, and move exact byte counts.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace kestrel::bench {

/// An IPv4 address and a port.
struct Endpoint {
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  std::string ToString() const;
};

/// Parses "a.b.c.d:port" (IPv4 literals only: benchmarks never resolve names).
Result<Endpoint> ParseEndpoint(std::string_view text);

/// A blocking TCP connection with Nagle's algorithm off; a `receiveBuffer`
/// above zero fixes its SO_RCVBUF (set before connecting, so that the window
/// scale matches), and a `congestion` control named here replaces the
/// system's default for this connection.
Result<int> DialTcp(const Endpoint& to, int receiveBuffer = 0, const std::string& congestion = "");

/// Writes all of `data`; an error names the failing call.
Error SendAll(int fd, const void* data, size_t len);
/// Reads exactly `len` bytes: "EOF" when nothing came, "unexpected EOF" when part did.
Error RecvAll(int fd, void* data, size_t len);

/// Connects through a SOCKS5 proxy (no authentication, CONNECT to an IPv4
/// address) and returns the relayed connection once the proxy answered success.
Result<int> Socks5Connect(const Endpoint& proxy, const Endpoint& dest, int receiveBuffer = 0);

/// How a load generator reaches its destination: through a SOCKS5 proxy, or
/// straight (loopback services, or the kernel's own stack on a tunnel device).
struct Route {
  std::optional<Endpoint> socks;
  int receiveBuffer = 0;  // SO_RCVBUF of the client's sockets; 0: the kernel's autotuning
  std::string congestion;  // straight connections' congestion control; empty: the default
  Result<int> Dial(const Endpoint& dest) const;
};

}  // namespace kestrel::bench
