// Building and parsing IPv4 packets carrying TCP or UDP, for the tests that
// drive a user-space stack with raw packets; the checksums are computed here,
// independently of lwIP and of the program's own code.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace kestrel::testing {

enum TcpFlags : uint8_t { kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10 };

/// An IPv4 address from its four parts, host order.
constexpr uint32_t Ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

/// The parts of a TCP segment that the tests look at.
struct TcpSegment {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  bool ipChecksumOk = false;
  bool tcpChecksumOk = false;
  std::vector<uint8_t> payload;
};

/// Parses an IPv4 packet carrying TCP; nothing for anything else.
std::optional<TcpSegment> ParseTcp(std::span<const uint8_t> packet);

/// A TCP SACK option reporting `blocks` (left and right edges), with two NOPs
/// in front so that it fills whole 4-byte words.
std::vector<uint8_t> SackOption(std::span<const std::pair<uint32_t, uint32_t>> blocks);

/// An IPv4 packet with a TCP segment and valid checksums. A SYN carries an
/// MSS option of 1460; `options` (a multiple of 4 bytes) follow it.
std::vector<uint8_t> BuildTcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              uint32_t seq, uint32_t ack, uint8_t flags,
                              std::span<const uint8_t> payload = {}, uint16_t window = 65535,
                              std::span<const uint8_t> options = {});

/// The parts of a UDP datagram that the tests look at.
struct UdpDatagram {
  uint32_t src = 0, dst = 0;
  uint16_t sport = 0, dport = 0;
  bool ipChecksumOk = false;
  bool checksumOk = false;
  std::vector<uint8_t> payload;
};

/// Parses an IPv4 packet carrying UDP; nothing for anything else.
std::optional<UdpDatagram> ParseUdp(std::span<const uint8_t> packet);

/// An IPv4 packet with a UDP datagram and valid checksums.
std::vector<uint8_t> BuildUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              std::span<const uint8_t> payload);

}  // namespace kestrel::testing
