// Decoding and validation of the gateway's tunnel configuration message.
#include "sslvpn/tunnel_config.h"

#include <algorithm>
#include <array>
#include <bit>
#include <optional>

#include "base/big_endian.h"
#include "base/format.h"

namespace kestrel::sslvpn {
namespace {

constexpr uint16_t kConfigType = 0x0201;
constexpr size_t kHeaderSize = 4;
constexpr size_t kFixedSize = 28;   // header + address, mask, gateway, 2 DNS, route count
constexpr size_t kRouteSize = 8;    // network address + netmask
constexpr uint32_t kMaxRoutes = 100;
constexpr size_t kNameOffset = 540;
constexpr size_t kMaxNameSize = 256;

std::array<uint8_t, 4> Bytes4(std::span<const uint8_t> b, size_t off) {
  return {b[off], b[off + 1], b[off + 2], b[off + 3]};
}

// The prefix length of a contiguous netmask, or nullopt when the one bits
// are not a single run starting at the most significant bit.
std::optional<int> MaskPrefixLen(const std::array<uint8_t, 4>& mask) {
  int bits = 0;
  size_t i = 0;
  while (i < 4 && mask[i] == 0xff) {
    bits += 8;
    ++i;
  }
  if (i == 4) return bits;
  const uint8_t partial = mask[i];
  const int ones = std::countl_one(partial);
  if (static_cast<uint8_t>(partial << ones) != 0) return std::nullopt;
  bits += ones;
  for (++i; i < 4; ++i) {
    if (mask[i] != 0) return std::nullopt;
  }
  return bits;
}

std::string Dotted(const std::array<uint8_t, 4>& b) { return IPAddr::V4(b).ToString(); }

}  // namespace

Result<TunnelConfig> parseTunnelConfig(std::span<const uint8_t> message) {
  const size_t total = message.size();
  if (total < kFixedSize) {
    return Error("tunnel config too short: " + std::to_string(total));
  }
  const uint16_t type = LoadBE16(&message[0]);
  if (type != kConfigType) {
    return Error("unexpected tunnel config type " + Hex04(type));
  }
  const size_t payload = total - kHeaderSize;
  const uint16_t declared = LoadBE16(&message[2]);
  if (declared != payload) {
    return Error("tunnel config length mismatch: declared=" + std::to_string(declared) +
                 " actual=" + std::to_string(payload));
  }
  const auto mask = Bytes4(message, 8);
  const std::optional<int> prefixLen = MaskPrefixLen(mask);
  if (!prefixLen) {
    return Error("invalid IPv4 mask " + Dotted(mask));
  }
  const uint32_t count = LoadBE32(&message[24]);
  if (count > kMaxRoutes) {
    return Error("route count " + std::to_string(count) + " exceeds limit " +
                 std::to_string(kMaxRoutes));
  }
  // 64-bit arithmetic, so the size test cannot wrap whatever the count.
  const uint64_t tableEnd = uint64_t{kFixedSize} + uint64_t{count} * kRouteSize;
  if (tableEnd > total) {
    return Error("route table truncated: count=" + std::to_string(count) +
                 " payload=" + std::to_string(payload));
  }

  TunnelConfig config;
  config.VirtualIP = IPAddr::V4(Bytes4(message, 4));
  config.PrefixLen = *prefixLen;
  config.Gateway = IPAddr::V4(Bytes4(message, 12));
  config.DNS = {IPAddr::V4(Bytes4(message, 16)), IPAddr::V4(Bytes4(message, 20))};

  config.Routes.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t off = kFixedSize + size_t{i} * kRouteSize;
    const auto routeMask = Bytes4(message, off + 4);
    const std::optional<int> bits = MaskPrefixLen(routeMask);
    if (!bits) {
      return Error("route " + std::to_string(i) + " has invalid mask " + Dotted(routeMask));
    }
    // Clear every bit beyond the prefix, so 10.1.2.3 with 255.255.0.0 is 10.1.0.0/16.
    const uint32_t keep = *bits == 0 ? 0 : ~uint32_t{0} << (32 - *bits);
    config.Routes.push_back({IPAddr::V4(LoadBE32(&message[off]) & keep), *bits});
  }

  // The name field starts at a fixed offset, even where the route table runs
  // past it; an over-long name is ignored rather than truncated.
  if (total > kNameOffset) {
    const auto rest = message.subspan(kNameOffset);
    const auto end = std::find(rest.begin(), rest.end(), uint8_t{0});
    const size_t len = static_cast<size_t>(end - rest.begin());
    if (len <= kMaxNameSize) config.Name.assign(rest.begin(), end);
  }

  config.Raw.assign(message.begin(), message.end());
  return config;
}

}  // namespace kestrel::sslvpn
