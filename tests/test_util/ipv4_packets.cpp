// Implements the test packet builder and parser (RFC 791 and RFC 793 layouts).
#include "ipv4_packets.h"

#include <algorithm>

namespace kestrel::testing {

namespace {

uint16_t Get16(std::span<const uint8_t> p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
uint32_t Get32(std::span<const uint8_t> p, size_t at) {
  return uint32_t(p[at]) << 24 | uint32_t(p[at + 1]) << 16 | uint32_t(p[at + 2]) << 8 | p[at + 3];
}
void Put16(std::vector<uint8_t>& p, size_t at, uint16_t v) {
  p[at] = uint8_t(v >> 8);
  p[at + 1] = uint8_t(v);
}
void Put32(std::vector<uint8_t>& p, size_t at, uint32_t v) {
  Put16(p, at, uint16_t(v >> 16));
  Put16(p, at + 2, uint16_t(v));
}

// One's complement sum of 16-bit words, not yet folded or inverted.
uint32_t Sum(std::span<const uint8_t> data, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += Get16(data, i);
  if (data.size() % 2) sum += uint32_t(data.back()) << 8;
  return sum;
}
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
uint32_t PseudoHeaderSum(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto + uint32_t(len);
}

}  // namespace

std::optional<TcpSegment> ParseTcp(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  size_t total = Get16(p, 2);
  if (ihl < 20 || total < ihl || total > p.size() || p[9] != 6) return std::nullopt;
  auto tcp = p.subspan(ihl, total - ihl);
  if (tcp.size() < 20) return std::nullopt;
  size_t doff = size_t(tcp[12] >> 4) * 4;
  if (doff < 20 || doff > tcp.size()) return std::nullopt;
  TcpSegment s;
  s.src = Get32(p, 12);
  s.dst = Get32(p, 16);
  s.ipChecksumOk = Fold(Sum(p.subspan(0, ihl))) == 0;
  s.tcpChecksumOk = Fold(Sum(tcp, PseudoHeaderSum(s.src, s.dst, 6, tcp.size()))) == 0;
  s.sport = Get16(tcp, 0);
  s.dport = Get16(tcp, 2);
  s.seq = Get32(tcp, 4);
  s.ack = Get32(tcp, 8);
  s.flags = tcp[13];
  s.window = Get16(tcp, 14);
  s.payload.assign(tcp.begin() + doff, tcp.end());
  return s;
}

std::vector<uint8_t> BuildTcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              uint32_t seq, uint32_t ack, uint8_t flags,
                              std::span<const uint8_t> payload, uint16_t window) {
  const size_t options = (flags & kSyn) ? 4 : 0;
  const size_t tcpLen = 20 + options + payload.size();
  std::vector<uint8_t> p(20 + tcpLen);
  p[0] = 0x45;
  Put16(p, 2, uint16_t(p.size()));
  p[8] = 64;  // TTL
  p[9] = 6;   // TCP
  Put32(p, 12, src);
  Put32(p, 16, dst);
  Put16(p, 10, Fold(Sum({p.data(), 20})));
  Put16(p, 20, sport);
  Put16(p, 22, dport);
  Put32(p, 24, seq);
  Put32(p, 28, ack);
  p[32] = uint8_t((20 + options) / 4 << 4);
  p[33] = flags;
  Put16(p, 34, window);
  if (options) {
    p[40] = 2;  // MSS
    p[41] = 4;
    Put16(p, 42, 1460);
  }
  std::copy(payload.begin(), payload.end(), p.begin() + 40 + std::ptrdiff_t(options));
  std::span<const uint8_t> tcp(p.data() + 20, tcpLen);
  Put16(p, 36, Fold(Sum(tcp, PseudoHeaderSum(src, dst, 6, tcpLen))));
  return p;
}

std::optional<UdpDatagram> ParseUdp(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  size_t total = Get16(p, 2);
  if (ihl < 20 || total < ihl || total > p.size() || p[9] != 17) return std::nullopt;
  auto udp = p.subspan(ihl, total - ihl);
  if (udp.size() < 8 || Get16(udp, 4) != udp.size()) return std::nullopt;
  UdpDatagram d;
  d.src = Get32(p, 12);
  d.dst = Get32(p, 16);
  d.ipChecksumOk = Fold(Sum(p.subspan(0, ihl))) == 0;
  d.sport = Get16(udp, 0);
  d.dport = Get16(udp, 2);
  d.checksumOk = Get16(udp, 6) == 0 || Fold(Sum(udp, PseudoHeaderSum(d.src, d.dst, 17, udp.size()))) == 0;
  d.payload.assign(udp.begin() + 8, udp.end());
  return d;
}

std::vector<uint8_t> BuildUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              std::span<const uint8_t> payload) {
  const size_t udpLen = 8 + payload.size();
  std::vector<uint8_t> p(20 + udpLen);
  p[0] = 0x45;
  Put16(p, 2, uint16_t(p.size()));
  p[8] = 64;  // TTL
  p[9] = 17;  // UDP
  Put32(p, 12, src);
  Put32(p, 16, dst);
  Put16(p, 10, Fold(Sum({p.data(), 20})));
  Put16(p, 20, sport);
  Put16(p, 22, dport);
  Put16(p, 24, uint16_t(udpLen));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  uint16_t sum = Fold(Sum({p.data() + 20, udpLen}, PseudoHeaderSum(src, dst, 17, udpLen)));
  Put16(p, 26, sum == 0 ? 0xFFFF : sum);
  return p;
}

}  // namespace kestrel::testing
