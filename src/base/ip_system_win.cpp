// Implements the IPv6 text conversions and the service lookup with Winsock.
// getservbyname returns a per-thread buffer, so it is safe from any thread.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/ip_system.h"

namespace kestrel {

std::optional<std::array<uint8_t, 16>> ParseIPv6Literal(const std::string& text) {
  std::array<uint8_t, 16> b{};
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

std::string FormatIPv6(const std::array<uint8_t, 16>& bytes) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<uint16_t> LookupServicePort(const std::string& name) {
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  if (found == nullptr) return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace kestrel
