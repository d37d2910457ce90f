// Implements the test packet builder and parser (RFC 791 and RFC 793 layouts).
#include "ipv4_packets.h"

#include <algorithm>

#include "base/big_endian.h"

namespace kestrel::testing {

namespace {

// One's complement sum of 16-bit words, not yet folded or inverted.
uint32_t Sum(std::span<const uint8_t> data, uint32_t sum = 0) {
  // Starting from `sum` lets a caller chain the pseudo-header in front. Carries pile up in the
  // upper 16 bits; even 65535 bytes of 0xFF cannot overflow 32 bits. Testing i + 1 keeps empty
  // data from wrapping below zero.
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += LoadBE16(data.data() + i);
  // An odd last byte is the high half of a word padded with zero: 0xAB adds 0xAB00.
  if (data.size() % 2) sum += uint32_t(data.back()) << 8;
  return sum;
}
// Adding the carries can carry again, hence the loop: 0x2FFFF gives 0x10001, then 0x0002, and the
// result is 0xFFFD. Over data that includes its own correct checksum the result is 0, which is
// what the parsers test for.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}
uint32_t PseudoHeaderSum(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto + uint32_t(len);
}

// A packet of a 20-byte IPv4 header (checksum filled in) and room for
// `payloadLen` bytes of `protocol` after it.
std::vector<uint8_t> StartIpv4(uint8_t protocol, uint32_t src, uint32_t dst, size_t payloadLen) {
  // Zero-filled, so the checksum fields count as zero while the sums are taken. The total length
  // has 16 bits, which limits payloadLen to 65515.
  std::vector<uint8_t> p(20 + payloadLen);
  // Version 4 and a header of five 4-byte words.
  p[0] = 0x45;
  StoreBE16(p.data() + 2, uint16_t(p.size()));
  p[8] = 64;  // TTL
  p[9] = protocol;
  StoreBE32(p.data() + 12, src);
  StoreBE32(p.data() + 16, dst);
  // Comes last, since it covers every header field set above.
  StoreBE16(p.data() + 10, Fold(Sum({p.data(), 20})));
  return p;
}

}  // namespace

// Malformed lengths give nullopt, but a wrong checksum only clears its flag in the result, so
// tests can still look at the segment.
std::optional<TcpSegment> ParseTcp(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  size_t total = LoadBE16(p.data() + 2);
  // total >= ihl keeps the subtraction below from wrapping. Bytes beyond total are ignored.
  if (ihl < 20 || total < ihl || total > p.size() || p[9] != 6) return std::nullopt;
  auto tcp = p.subspan(ihl, total - ihl);
  if (tcp.size() < 20) return std::nullopt;
  // The upper four bits count 4-byte words: 0x50 means 20 bytes, so no options.
  size_t doff = size_t(tcp[12] >> 4) * 4;
  if (doff < 20 || doff > tcp.size()) return std::nullopt;
  TcpSegment s;
  s.src = LoadBE32(p.data() + 12);
  s.dst = LoadBE32(p.data() + 16);
  s.ipChecksumOk = Fold(Sum(p.subspan(0, ihl))) == 0;
  s.tcpChecksumOk = Fold(Sum(tcp, PseudoHeaderSum(s.src, s.dst, 6, tcp.size()))) == 0;
  s.sport = LoadBE16(tcp.data());
  s.dport = LoadBE16(tcp.data() + 2);
  s.seq = LoadBE32(tcp.data() + 4);
  s.ack = LoadBE32(tcp.data() + 8);
  s.flags = tcp[13];
  s.window = LoadBE16(tcp.data() + 14);
  s.payload.assign(tcp.begin() + doff, tcp.end());
  return s;
}

std::vector<uint8_t> SackOption(std::span<const std::pair<uint32_t, uint32_t>> blocks) {
  // The length byte leaves out the two NOPs: one block gives 10, in 12 bytes overall.
  std::vector<uint8_t> o = {1, 1, 5, uint8_t(2 + 8 * blocks.size())};
  for (auto [left, right] : blocks) {
    o.resize(o.size() + 8);
    StoreBE32(o.data() + o.size() - 8, left);
    StoreBE32(o.data() + o.size() - 4, right);
  }
  return o;
}

std::vector<uint8_t> BuildTcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              uint32_t seq, uint32_t ack, uint8_t flags,
                              std::span<const uint8_t> payload, uint16_t window,
                              std::span<const uint8_t> more) {
  const size_t mss = (flags & kSyn) ? 4 : 0;
  const size_t options = mss + more.size();
  const size_t tcpLen = 20 + options + payload.size();
  std::vector<uint8_t> p = StartIpv4(6, src, dst, tcpLen);
  StoreBE16(p.data() + 20, sport);
  StoreBE16(p.data() + 22, dport);
  StoreBE32(p.data() + 24, seq);
  StoreBE32(p.data() + 28, ack);
  // A SYN without further options has 24 bytes, six words, stored as 0x60. The four-bit field
  // allows at most 40 bytes of options, MSS included.
  p[32] = uint8_t((20 + options) / 4 << 4);
  p[33] = flags;
  StoreBE16(p.data() + 34, window);
  if (mss) {
    p[40] = 2;  // MSS
    p[41] = 4;
    StoreBE16(p.data() + 42, 1460);
  }
  std::copy(more.begin(), more.end(), p.begin() + 40 + std::ptrdiff_t(mss));
  std::copy(payload.begin(), payload.end(), p.begin() + 40 + std::ptrdiff_t(options));
  std::span<const uint8_t> tcp(p.data() + 20, tcpLen);
  // Needs the options and payload in place and the checksum field still zero.
  StoreBE16(p.data() + 36, Fold(Sum(tcp, PseudoHeaderSum(src, dst, 6, tcpLen))));
  return p;
}

std::optional<UdpDatagram> ParseUdp(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  size_t total = LoadBE16(p.data() + 2);
  if (ihl < 20 || total < ihl || total > p.size() || p[9] != 17) return std::nullopt;
  auto udp = p.subspan(ihl, total - ihl);
  // The UDP length must match the IP payload exactly.
  if (udp.size() < 8 || LoadBE16(udp.data() + 4) != udp.size()) return std::nullopt;
  UdpDatagram d;
  d.src = LoadBE32(p.data() + 12);
  d.dst = LoadBE32(p.data() + 16);
  d.ipChecksumOk = Fold(Sum(p.subspan(0, ihl))) == 0;
  d.sport = LoadBE16(udp.data());
  d.dport = LoadBE16(udp.data() + 2);
  // A checksum field of zero means that the sender computed none, so it passes.
  d.checksumOk = LoadBE16(udp.data() + 6) == 0 || Fold(Sum(udp, PseudoHeaderSum(d.src, d.dst, 17, udp.size()))) == 0;
  d.payload.assign(udp.begin() + 8, udp.end());
  return d;
}

std::vector<uint8_t> BuildUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              std::span<const uint8_t> payload) {
  const size_t udpLen = 8 + payload.size();
  std::vector<uint8_t> p = StartIpv4(17, src, dst, udpLen);
  StoreBE16(p.data() + 20, sport);
  StoreBE16(p.data() + 22, dport);
  StoreBE16(p.data() + 24, uint16_t(udpLen));
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  uint16_t sum = Fold(Sum({p.data() + 20, udpLen}, PseudoHeaderSum(src, dst, 17, udpLen)));
  // A computed zero goes out as 0xFFFF, its equal in one's complement, because zero would read as
  // no checksum.
  StoreBE16(p.data() + 26, sum == 0 ? 0xFFFF : sum);
  return p;
}

}  // namespace kestrel::testing
