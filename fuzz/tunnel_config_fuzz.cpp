// Fuzz target: the tunnel configuration decoder on arbitrary messages.
#include <algorithm>
#include <cstdint>
#include <span>

#include "fuzz/fuzz_support.h"
#include "sslvpn/tunnel_config.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> message(data, size);
  Result<sslvpn::TunnelConfig> r = sslvpn::parseTunnelConfig(message);
  if (!r) {
    KESTREL_FUZZ_CHECK(!r.error().message().empty());
    return 0;
  }
  const sslvpn::TunnelConfig& c = *r;
  KESTREL_FUZZ_CHECK(size >= 28);
  KESTREL_FUZZ_CHECK(std::equal(c.Raw.begin(), c.Raw.end(), message.begin(), message.end()));
  KESTREL_FUZZ_CHECK(c.VirtualIP.IsV4() && c.Gateway.IsV4());
  KESTREL_FUZZ_CHECK(c.PrefixLen >= 0 && c.PrefixLen <= 32);
  KESTREL_FUZZ_CHECK(c.DNS.size() == 2);
  KESTREL_FUZZ_CHECK(c.Routes.size() <= 100 && 28 + 8 * c.Routes.size() <= size);
  for (const IPv4Prefix& p : c.Routes) {
    KESTREL_FUZZ_CHECK(p.addr.IsV4() && p.bits >= 0 && p.bits <= 32);
    // Normalised: no bit set beyond the prefix length.
    const uint32_t hostBits = p.bits == 32 ? 0 : ~uint32_t{0} >> p.bits;
    KESTREL_FUZZ_CHECK((p.addr.V4Uint() & hostBits) == 0);
  }
  KESTREL_FUZZ_CHECK(c.Name.size() <= 256);
  KESTREL_FUZZ_CHECK(c.Name.find('\0') == std::string::npos);
  return 0;
}
