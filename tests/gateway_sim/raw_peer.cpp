// Parses raw IPv4/TCP/UDP packets, builds DNS queries and plays a simple TCP
// client against the private network, for tests that run it in-process.
#include "raw_peer.h"

#include <utility>

#include "base/big_endian.h"

namespace kestrel::sim::testing {

namespace {

// The fields that TCP and UDP share.
template <typename Parsed>
Packet Common(Parsed& parsed, uint8_t proto) {
  Packet pk;
  pk.src = parsed.src;
  pk.dst = parsed.dst;
  pk.proto = proto;
  pk.sport = parsed.sport;
  pk.dport = parsed.dport;
  pk.payload = std::move(parsed.payload);
  return pk;
}

}  // namespace

std::optional<Packet> ParsePacket(std::span<const uint8_t> p) {
  if (auto tcp = kestrel::testing::ParseTcp(p)) {
    if (!tcp->ipChecksumOk || !tcp->tcpChecksumOk) return std::nullopt;
    Packet pk = Common(*tcp, 6);
    pk.seq = tcp->seq;
    pk.ack = tcp->ack;
    pk.flags = tcp->flags;
    return pk;
  }
  if (auto udp = kestrel::testing::ParseUdp(p)) {
    if (!udp->ipChecksumOk || !udp->checksumOk) return std::nullopt;
    return Common(*udp, 17);
  }
  return std::nullopt;
}

std::vector<uint8_t> BuildDnsQuery(uint16_t id, std::string_view name, uint16_t qtype) {
  std::vector<uint8_t> q(12);
  StoreBE16(q.data(), id);
  StoreBE16(q.data() + 2, 0x0100);
  StoreBE16(q.data() + 4, 1);
  while (!name.empty()) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    q.push_back(static_cast<uint8_t>(label.size()));
    q.insert(q.end(), label.begin(), label.end());
    name.remove_prefix(dot == std::string_view::npos ? name.size() : dot + 1);
  }
  q.push_back(0);
  q.resize(q.size() + 4);
  StoreBE16(q.data() + q.size() - 4, qtype);
  StoreBE16(q.data() + q.size() - 2, 1);
  return q;
}

std::optional<DnsReply> ParseDnsReply(std::span<const uint8_t> m) {
  if (m.size() < 12) return std::nullopt;
  DnsReply r;
  r.id = LoadBE16(m.data());
  r.flags = LoadBE16(m.data() + 2);
  r.rcode = r.flags & 0xF;
  r.truncated = (r.flags & 0x0200) != 0;
  size_t at = 12;
  for (uint16_t i = 0; i < LoadBE16(m.data() + 4); ++i) {
    while (at < m.size() && m[at] != 0) at += 1 + m[at];
    at += 5;
  }
  for (uint16_t i = 0; i < LoadBE16(m.data() + 6); ++i) {
    if (at + 12 > m.size()) return std::nullopt;
    if ((m[at] & 0xC0) == 0xC0) {
      at += 2;
    } else {
      while (at < m.size() && m[at] != 0) at += 1 + m[at];
      ++at;
    }
    if (at + 10 > m.size()) return std::nullopt;
    uint16_t type = LoadBE16(m.data() + at);
    uint16_t len = LoadBE16(m.data() + at + 8);
    at += 10;
    if (at + len > m.size()) return std::nullopt;
    if (type == 1 && len == 4) r.addresses.push_back(LoadBE32(m.data() + at));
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
