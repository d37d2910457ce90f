// Implements the IPv6 text conversions and the service lookup with the C
// library's inet_pton, inet_ntop and getservbyname_r.
#include <arpa/inet.h>
#include <netdb.h>

#include "base/ip_system.h"

namespace kestrel {

std::optional<std::array<uint8_t, 16>> ParseIPv6Literal(const std::string& text) {
  std::array<uint8_t, 16> b{};
  if (::inet_pton(AF_INET6, text.c_str(), b.data()) != 1) return std::nullopt;
  return b;
}

std::string FormatIPv6(const std::array<uint8_t, 16>& bytes) {
  char buf[INET6_ADDRSTRLEN];
  ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<uint16_t> LookupServicePort(const std::string& name) {
  struct servent entry {};
  struct servent* found = nullptr;
  char buf[1024];
  if (::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof buf, &found) == 0 && found) {
    return ntohs(static_cast<uint16_t>(found->s_port));
  }
  return std::nullopt;
}

}  // namespace kestrel
