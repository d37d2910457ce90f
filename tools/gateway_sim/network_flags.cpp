// The flags of what stands behind the simulator's tunnel: a TUN device, or
// the private network's DNS and HTTP services.
#include <algorithm>
#include <string_view>

#include "base/ip.h"
#include "gateway_sim/sim_flags.h"

namespace kestrel::sim {
namespace {

/// "name=a.b.c.d,..." (or "name=" for none) replaces (or adds) the name's A records.
Error SetDnsName(PrivateNetworkOptions& network, const std::string& text) {
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0) return Error("want name=a.b.c.d[,a.b.c.d]");
  DnsRecord record{text.substr(0, eq), {}};
  // "name=" alone: the name exists but has no A records.
  std::string_view list = std::string_view(text).substr(eq + 1);
  for (size_t start = 0; start < list.size() || (start == list.size() && start > 0);) {
    size_t comma = std::min(list.find(',', start), list.size());
    std::string_view item = list.substr(start, comma - start);
    Result<IPAddr> ip = ParseIP(item);
    if (!ip || !ip->IsV4()) return Error("not an IPv4 address: " + std::string(item));
    record.addresses.push_back(*ip);
    start = comma + 1;
  }
  std::erase_if(network.dnsRecords, [&](const DnsRecord& r) { return r.name == record.name; });
  network.dnsRecords.push_back(std::move(record));
  return {};
}

}  // namespace

const std::vector<SimFlag>& NetworkFlags() {
  static const std::vector<SimFlag> flags = {
      {"tun", "name",
       "hand the tunnel's packets to a TUN device of this name, created at start (Linux, "
       "root), instead of the built-in private network; the caller sets it up",
       [](SimOptions& o, const std::string& v) {
         if (v.empty() || v.size() > 15) return Error("a device name has 1 to 15 characters");
         o.tunDevice = v;
         return Error();
       }},
      {"dns-truncate", nullptr, "answer every DNS query over UDP truncated (clients retry over TCP)",
       [](SimOptions& o, const std::string&) { o.network.dnsTruncateUdp = true; return Error(); }},
      {"dns-name", "name=a.b.c.d[,a.b.c.d]",
       "answer A queries for name with these addresses, in order (none: no data); repeat",
       [](SimOptions& o, const std::string& v) { return SetDnsName(o.network, v); }},
      {"large-size", "n", "size in bytes of GET /large on the private network (default 8 MiB)",
       [](SimOptions& o, const std::string& v) { return SetCount(o.network.httpLargeSize, v); }},
  };
  return flags;
}

}  // namespace kestrel::sim
