// The system's IPv6 text conversions and services table, used by ip.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace kestrel {

/// The 16 bytes of an IPv6 literal (no zone), or nullopt when it is not one.
std::optional<std::array<uint8_t, 16>> ParseIPv6Literal(const std::string& text);

/// The canonical text of an IPv6 address.
std::string FormatIPv6(const std::array<uint8_t, 16>& bytes);

/// The TCP port of a service name in the system's services table.
std::optional<uint16_t> LookupServicePort(const std::string& name);

}  // namespace kestrel
