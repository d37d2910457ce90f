// IP address and prefix values, their strict text forms, and the host:port
// splitter and joiner.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kestrel {

/// An IP address value: unset, a plain IPv4 address, or an IPv6 address
/// (optionally with a zone). The IPv4-mapped form ::ffff:a.b.c.d is IPv6 and
/// never counts as IPv4.
class IPAddr {
 public:
  IPAddr() = default;  ///< unset; prints as "invalid IP"
  static IPAddr V4(std::array<uint8_t, 4> bytes);
  static IPAddr V4(uint32_t hostOrder);
  static IPAddr V6(std::array<uint8_t, 16> bytes, std::string zone = "");

  bool valid() const { return kind_ != Kind::kUnset; }
  bool IsV4() const { return kind_ == Kind::kV4; }
  bool IsV6() const { return kind_ == Kind::kV6; }
  /// True for the IPv6 form ::ffff:a.b.c.d.
  bool IsV4Mapped() const;
  bool IsUnspecified() const;

  /// The 4 bytes of a plain IPv4 address (zeros otherwise).
  std::array<uint8_t, 4> V4Bytes() const;
  /// The IPv4 address as a host-order number.
  uint32_t V4Uint() const;
  const std::array<uint8_t, 16>& V6Bytes() const { return bytes_; }
  const std::string& zone() const { return zone_; }

  /// Dotted decimal, IPv6 text (with "%zone"), or "invalid IP".
  std::string ToString() const;

  friend bool operator==(const IPAddr& a, const IPAddr& b) = default;

 private:
  enum class Kind { kUnset, kV4, kV6 };
  Kind kind_ = Kind::kUnset;
  std::array<uint8_t, 16> bytes_{};  // IPv4 uses the first 4 bytes
  std::string zone_;
};

/// Parses an IP literal strictly: IPv4 as four decimal fields 0..255 without
/// leading zeros; IPv6 in any standard form, optionally with a %zone.
Result<IPAddr> ParseIP(std::string_view text);

/// An IPv4 prefix: an address and a length 0..32.
struct IPv4Prefix {
  IPAddr addr;
  int bits = 0;
  /// "a.b.c.d/n".
  std::string ToString() const;
  friend bool operator==(const IPv4Prefix& a, const IPv4Prefix& b) = default;
};

/// Splits "host:port", "[v6]:port" or ":port" at the last colon; a host in
/// square brackets loses them and is the only one that may hold colons. The
/// errors read "address X: " and the cause ("missing port in address", "too
/// many colons in address", "missing ']' in address", "unexpected '[' in
/// address", "unexpected ']' in address").
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

/// Joins host and port, putting a host that contains a colon in brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

/// The TCP service port of a decimal number 0..65535 or a known service name.
Result<uint16_t> LookupTcpPort(std::string_view service);

}  // namespace kestrel
