// Settings of the simulator's private network: its addresses, the names its
// DNS server knows, and the knobs that tests and benchmarks turn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ip.h"

namespace kestrel::sim {

/// One name that the DNS server answers, with its A records in answer order.
struct DnsRecord {
  std::string name;  ///< without a trailing dot; matched case-insensitively
  std::vector<IPAddr> addresses;
};

struct PrivateNetworkOptions {
  /// The gateway's own address inside the network; answers nothing but is routable.
  IPAddr gateway = IPAddr::V4({198, 18, 0, 1});
  /// Hosts that serve echo (7), discard (9), farewell (13), source (19) and HTTP (80);
  /// nothing listens on any other port, so for example 81 answers with a reset.
  std::vector<IPAddr> serviceHosts = {IPAddr::V4({198, 18, 0, 10}),
                                       IPAddr::V4({198, 18, 0, 11})};
  /// The DNS server (UDP and TCP port 53); the tunnel announces it as DNS 1.
  IPAddr dnsServer = IPAddr::V4({198, 18, 0, 53});
  std::vector<DnsRecord> dnsRecords = {
      {"intranet.example", {IPAddr::V4({198, 18, 0, 10})}},
      {"www.intranet.example", {IPAddr::V4({198, 18, 0, 10})}},
      {"multi.intranet.example", {IPAddr::V4({198, 18, 0, 11}), IPAddr::V4({198, 18, 0, 10})}},
  };
  /// Answer every UDP query with the truncation bit and no answers, so that
  /// clients must repeat the query over TCP.
  bool dnsTruncateUdp = false;
  /// Size of the generated file behind GET /large.
  uint64_t httpLargeSize = 8 * 1024 * 1024;
};

}  // namespace kestrel::sim
