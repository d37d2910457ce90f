// Implements the IPv6 text conversions with inet_pton and inet_ntop, which
// both platforms' socket libraries offer alike; Asio's headers bring in each
// platform's declarations of them.
#include "base/ip_system.h"

#include "base/asio.h"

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

}  // namespace kestrel
