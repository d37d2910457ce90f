// The gateway's tunnel configuration record and its decoder.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/ip.h"
#include "base/result.h"

namespace kestrel::sslvpn {

struct TunnelConfig {
  IPAddr VirtualIP;
  int PrefixLen = 0;
  IPAddr Gateway;
  std::vector<IPAddr> DNS;         ///< always two entries after decoding
  std::vector<IPv4Prefix> Routes;  ///< normalised, 0..100 entries
  std::string Name;                ///< at most 256 bytes, no zero byte
  std::vector<uint8_t> Raw;        ///< private copy of the whole message
};

/// Decodes and validates a whole configuration message (header included).
Result<TunnelConfig> parseTunnelConfig(std::span<const uint8_t> message);

}  // namespace kestrel::sslvpn
