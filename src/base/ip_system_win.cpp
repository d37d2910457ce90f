// Implements the service lookup with Winsock's getservbyname, which returns
// a per-thread buffer, so it is safe from any thread.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "base/ip_system.h"

namespace kestrel {

std::optional<uint16_t> LookupServicePort(const std::string& name) {
  const servent* found = ::getservbyname(name.c_str(), "tcp");
  if (found == nullptr) return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

}  // namespace kestrel
