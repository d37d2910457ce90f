// Implements the service lookup with the C library's getservbyname_r.
#include <arpa/inet.h>
#include <netdb.h>

#include "base/ip_system.h"

namespace kestrel {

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
