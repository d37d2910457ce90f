// Fuzz target: the IP literal parser, the host:port splitter and joiner and
// the TCP port lookup, which read addresses from the command line and from
// SOCKS5 requests. A parsed address prints as text that parses back to it,
// and a split address joins and splits back to the same parts.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "fuzz/fuzz_support.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText({data, size});
  if (Result<IPAddr> ip = ParseIP(text)) {
    KESTREL_FUZZ_CHECK(ip->valid());
    Result<IPAddr> again = ParseIP(ip->ToString());
    KESTREL_FUZZ_CHECK(again.ok() && *again == *ip);
  }
  if (auto split = SplitHostPort(text)) {
    const auto& [host, port] = *split;
    auto again = SplitHostPort(JoinHostPort(host, port));
    KESTREL_FUZZ_CHECK(again.ok() && *again == *split);
    (void)LookupTcpPort(port);
  }
  (void)LookupTcpPort(text);
  return 0;
}
