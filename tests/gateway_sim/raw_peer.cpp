// Builds and parses raw IPv4/TCP/UDP packets and plays a simple TCP client
// against the private network, for tests that run it in-process.
#include "raw_peer.h"

namespace kestrel::sim::testing {
namespace {

void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v >> 16));
  Put16(b, at + 2, static_cast<uint16_t>(v));
}
uint16_t Get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{Get16(b, at)} << 16 | Get16(b, at + 2);
}

uint32_t Sum(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += Get16(b, i);
  if (b.size() % 2) sum += uint32_t{b.back()} << 8;
  return sum;
}
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
uint32_t PseudoSum(uint32_t src, uint32_t dst, uint8_t proto, size_t len) {
  return (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + proto +
         static_cast<uint32_t>(len);
}

std::vector<uint8_t> Ipv4(uint32_t src, uint32_t dst, uint8_t proto,
                          const std::vector<uint8_t>& l4) {
  std::vector<uint8_t> p(20);
  p[0] = 0x45;
  Put16(p, 2, static_cast<uint16_t>(20 + l4.size()));
  Put16(p, 6, 0x4000);
  p[8] = 64;
  p[9] = proto;
  Put32(p, 12, src);
  Put32(p, 16, dst);
  Put16(p, 10, Fold(Sum(p)));
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

}  // namespace

std::optional<Packet> ParsePacket(std::span<const uint8_t> p) {
  if (p.size() < 20 || p[0] >> 4 != 4) return std::nullopt;
  size_t ihl = (p[0] & 0xF) * 4;
  size_t total = Get16(p, 2);
  if (ihl < 20 || total < ihl || total > p.size() || Fold(Sum(p.subspan(0, ihl))) != 0) {
    return std::nullopt;
  }
  Packet pk;
  pk.proto = p[9];
  pk.src = Get32(p, 12);
  pk.dst = Get32(p, 16);
  std::span<const uint8_t> l4 = p.subspan(ihl, total - ihl);
  if (Fold(Sum(l4, PseudoSum(pk.src, pk.dst, pk.proto, l4.size()))) != 0) return std::nullopt;
  if (pk.proto == 6 && l4.size() >= 20) {
    size_t off = (l4[12] >> 4) * 4;
    if (off < 20 || off > l4.size()) return std::nullopt;
    pk.sport = Get16(l4, 0);
    pk.dport = Get16(l4, 2);
    pk.seq = Get32(l4, 4);
    pk.ack = Get32(l4, 8);
    pk.flags = l4[13];
    pk.payload.assign(l4.begin() + off, l4.end());
    return pk;
  }
  if (pk.proto == 17 && l4.size() >= 8) {
    pk.sport = Get16(l4, 0);
    pk.dport = Get16(l4, 2);
    pk.payload.assign(l4.begin() + 8, l4.end());
    return pk;
  }
  return std::nullopt;
}

std::vector<uint8_t> BuildUdp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              std::span<const uint8_t> payload) {
  std::vector<uint8_t> u(8);
  Put16(u, 0, sport);
  Put16(u, 2, dport);
  Put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
  u.insert(u.end(), payload.begin(), payload.end());
  uint16_t sum = Fold(Sum(u, PseudoSum(src, dst, 17, u.size())));
  Put16(u, 6, sum == 0 ? 0xFFFF : sum);
  return Ipv4(src, dst, 17, u);
}

std::vector<uint8_t> BuildTcp(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport,
                              uint32_t seq, uint32_t ack, uint8_t flags,
                              std::span<const uint8_t> payload, uint16_t window) {
  size_t hlen = (flags & kSyn) ? 24 : 20;
  std::vector<uint8_t> t(hlen);
  Put16(t, 0, sport);
  Put16(t, 2, dport);
  Put32(t, 4, seq);
  Put32(t, 8, ack);
  t[12] = static_cast<uint8_t>(hlen / 4 << 4);
  t[13] = flags;
  Put16(t, 14, window);
  if (flags & kSyn) {
    t[20] = 2;  // MSS option
    t[21] = 4;
    Put16(t, 22, 1460);
  }
  t.insert(t.end(), payload.begin(), payload.end());
  Put16(t, 16, Fold(Sum(t, PseudoSum(src, dst, 6, t.size()))));
  return Ipv4(src, dst, 6, t);
}

std::vector<uint8_t> BuildDnsQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::vector<uint8_t> q(12);
  Put16(q, 0, id);
  Put16(q, 2, 0x0100);
  Put16(q, 4, 1);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  q.push_back(0);
  q.resize(q.size() + 4);
  Put16(q, q.size() - 4, qtype);
  Put16(q, q.size() - 2, 1);
  return q;
}

std::optional<DnsReply> ParseDnsReply(std::span<const uint8_t> m) {
  if (m.size() < 12) return std::nullopt;
  DnsReply r;
  r.id = Get16(m, 0);
  r.flags = Get16(m, 2);
  r.rcode = r.flags & 0xF;
  r.truncated = (r.flags & 0x0200) != 0;
  size_t at = 12;
  for (uint16_t i = 0; i < Get16(m, 4); ++i) {
    while (at < m.size() && m[at] != 0) at += 1 + m[at];
    at += 5;
  }
  for (uint16_t i = 0; i < Get16(m, 6); ++i) {
    if (at + 12 > m.size()) return std::nullopt;
    if ((m[at] & 0xC0) == 0xC0) {
      at += 2;
    } else {
      while (at < m.size() && m[at] != 0) at += 1 + m[at];
      ++at;
    }
    if (at + 10 > m.size()) return std::nullopt;
    uint16_t type = Get16(m, at);
    uint16_t len = Get16(m, at + 8);
    at += 10;
    if (at + len > m.size()) return std::nullopt;
    if (type == 1 && len == 4) r.addresses.push_back(Get32(m, at));
    at += len;
  }
  return r;
}

void TcpPeer::Emit(uint8_t flags, std::span<const uint8_t> payload) {
  wire_.net.Inject(BuildTcp(src_, sport_, dst_, dport_, sndNxt_, rcvNxt_, flags, payload));
}

bool TcpPeer::Connect() {
  wire_.net.Inject(BuildTcp(src_, sport_, dst_, dport_, sndNxt_, 0, kSyn, {}));
  ++sndNxt_;
  Process(1);  // a server that talks first must not keep us here
  return established;
}

void TcpPeer::Send(std::string_view data) {
  while (!data.empty()) {
    size_t n = std::min<size_t>(data.size(), 1400);
    auto bytes = std::span(reinterpret_cast<const uint8_t*>(data.data()), n);
    Emit(kAck | kPsh, bytes);
    sndNxt_ += static_cast<uint32_t>(n);
    data.remove_prefix(n);
    Process();
  }
}

void TcpPeer::Close() {
  Emit(kAck | kFin);
  ++sndNxt_;
  Process();
}

void TcpPeer::Process(size_t limit) {
  while (!wire_.out.empty() && received.size() < limit) {
    std::vector<uint8_t> raw = std::move(wire_.out.front());
    wire_.out.pop_front();
    std::optional<Packet> p = ParsePacket(raw);
    if (!p || p->proto != 6 || p->src != dst_ || p->sport != dport_ || p->dport != sport_) {
      continue;
    }
    if (p->flags & kRst) {
      reset = true;
      continue;
    }
    if (!established) {
      if ((p->flags & (kSyn | kAck)) == (kSyn | kAck)) {
        established = true;
        rcvNxt_ = p->seq + 1;
        Emit(kAck);
      }
      continue;
    }
    bool ack = false;
    if (!p->payload.empty() && p->seq == rcvNxt_) {
      received.append(p->payload.begin(), p->payload.end());
      rcvNxt_ += static_cast<uint32_t>(p->payload.size());
      ack = true;
    }
    if ((p->flags & kFin) && p->seq + p->payload.size() == rcvNxt_) {
      fin = true;
      ++rcvNxt_;
      ack = true;
    }
    if (ack) Emit(kAck);
  }
}

}  // namespace kestrel::sim::testing
