// Tests of the private network in-process: raw packets go in through Inject
// and the network's packets are read from its output, so the services, the
// addresses and the stack wiring are all exercised without a tunnel.
#include "gateway_sim/private_network/private_network.h"

#include <gtest/gtest.h>

#include "gateway_sim/private_network/pattern.h"
#include "gateway_sim/private_network/private_network_options.h"
#include "raw_peer.h"

namespace kestrel::sim {
namespace {

using testing::BuildDnsQuery;
using testing::DnsReply;
using testing::BuildUdp;
using testing::Ip;
using testing::ParseDnsReply;
using testing::ParsePacket;
using testing::TcpPeer;
using testing::Wire;

const uint32_t kClient = Ip(198, 18, 1, 2);
const uint32_t kServices = Ip(198, 18, 0, 10);
const uint32_t kDns = Ip(198, 18, 0, 53);

// lwIP is one process-wide instance: a connection closed by an earlier test
// may linger in TIME-WAIT, so every connection uses a fresh client port.
uint16_t NextPort() {
  static uint16_t port = 40000;
  return port++;
}

class PrivateNetworkTest : public ::testing::Test {
 protected:
  explicit PrivateNetworkTest(PrivateNetworkOptions options = {})
      : net_(io_, options), wire_(net_) {}

  TcpPeer Peer(uint32_t dst, uint16_t port) { return TcpPeer(wire_, kClient, NextPort(), dst, port); }

  /// Splits an HTTP response into head and body by its Content-Length.
  static std::pair<std::string, std::string> SplitResponse(std::string& stream) {
    size_t end = stream.find("\r\n\r\n");
    if (end == std::string::npos) return {};
    std::string head = stream.substr(0, end + 4);
    size_t at = head.find("Content-Length: ");
    if (at == std::string::npos) return {};
    size_t len = std::stoul(head.substr(at + 16));
    if (stream.size() < end + 4 + len) return {};
    std::string body = stream.substr(end + 4, len);
    stream.erase(0, end + 4 + len);
    return {head, body};
  }

  boost::asio::io_context io_;
  PrivateNetwork net_;
  Wire wire_;
};

TEST_F(PrivateNetworkTest, EchoAndDiscardOnEveryServiceHost) {
  // Enough data to fill the window several times, so back-pressure matters.
  std::string data;
  for (int i = 0; data.size() < 300000; ++i) data += "line " + std::to_string(i) + "\n";
  struct Case {
    uint32_t host;
    uint16_t port;
    bool echoes;
  };
  for (const Case& c : {Case{kServices, 7, true}, Case{Ip(198, 18, 0, 11), 7, true},
                        Case{kServices, 9, false}}) {
    SCOPED_TRACE(c.port);
    TcpPeer peer = Peer(c.host, c.port);
    ASSERT_TRUE(peer.Connect());
    peer.Send(data);
    peer.Close();
    EXPECT_EQ(peer.received, c.echoes ? data : "");
    EXPECT_TRUE(peer.fin);
    EXPECT_FALSE(peer.reset);
  }
}

TEST_F(PrivateNetworkTest, PortsWithoutServiceAnswerWithReset) {
  for (auto [host, port] : {std::pair{kServices, uint16_t{81}}, std::pair{kDns, uint16_t{7}},
                            std::pair{Ip(198, 18, 0, 1), uint16_t{80}}}) {
    TcpPeer peer = Peer(host, port);
    EXPECT_FALSE(peer.Connect());
    EXPECT_TRUE(peer.reset);
  }
}

TEST_F(PrivateNetworkTest, UnknownAddressesAreSilent) {
  TcpPeer peer = Peer(Ip(198, 18, 0, 99), 7);
  EXPECT_FALSE(peer.Connect());
  EXPECT_FALSE(peer.reset);
  EXPECT_TRUE(wire_.out.empty());
}

TEST_F(PrivateNetworkTest, SourceSendsThePattern) {
  TcpPeer peer = Peer(kServices, 19);
  ASSERT_TRUE(peer.Connect());
  peer.Process(500000);
  ASSERT_GE(peer.received.size(), 500000u);
  EXPECT_TRUE(MatchesPattern(0, std::span(reinterpret_cast<const uint8_t*>(peer.received.data()),
                                          peer.received.size())));
  peer.Close();
  EXPECT_FALSE(peer.reset);
}

TEST_F(PrivateNetworkTest, HttpKeepAliveAndPipelining) {
  TcpPeer peer = Peer(kServices, 80);
  ASSERT_TRUE(peer.Connect());
  peer.Send("GET /bytes/200000 HTTP/1.1\r\nHost: a\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto [head1, body1] = SplitResponse(peer.received);
  EXPECT_TRUE(head1.starts_with("HTTP/1.1 200 OK\r\n")) << head1;
  ASSERT_EQ(body1.size(), 200000u);
  EXPECT_TRUE(MatchesPattern(0, std::span(reinterpret_cast<const uint8_t*>(body1.data()),
                                          body1.size())));
  auto [head2, body2] = SplitResponse(peer.received);
  EXPECT_TRUE(head2.starts_with("HTTP/1.1 200 OK\r\n")) << head2;
  EXPECT_NE(body2.find("hello from the private network"), std::string::npos);
  EXPECT_FALSE(peer.fin);  // kept alive

  peer.Send("GET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
  auto [head3, body3] = SplitResponse(peer.received);
  EXPECT_TRUE(head3.starts_with("HTTP/1.1 404 ")) << head3;
  EXPECT_TRUE(peer.fin);
  EXPECT_FALSE(peer.reset);
}

TEST_F(PrivateNetworkTest, DnsOverUdp) {
  std::vector<uint8_t> q = BuildDnsQuery(0x4242, "multi.intranet.example");
  net_.Inject(BuildUdp(kClient, 5353, kDns, 53, q));
  ASSERT_EQ(wire_.out.size(), 1u);
  auto p = ParsePacket(wire_.out.front());
  ASSERT_TRUE(p);
  EXPECT_EQ(p->src, kDns);
  EXPECT_EQ(p->sport, 53);
  EXPECT_EQ(p->dst, kClient);
  EXPECT_EQ(p->dport, 5353);
  auto r = ParseDnsReply(p->payload);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 0x4242);
  EXPECT_EQ(r->addresses, (std::vector<uint32_t>{Ip(198, 18, 0, 11), kServices}));
}

TEST_F(PrivateNetworkTest, DnsOverTcp) {
  TcpPeer peer = Peer(kDns, 53);
  ASSERT_TRUE(peer.Connect());
  std::string msgs;
  for (const char* name : {"intranet.example", "nope.example"}) {
    std::vector<uint8_t> q = BuildDnsQuery(0x0101, name);
    msgs.push_back(static_cast<char>(q.size() >> 8));
    msgs.push_back(static_cast<char>(q.size()));
    msgs.append(q.begin(), q.end());
  }
  peer.Send(msgs);
  std::vector<DnsReply> replies;
  std::string_view in = peer.received;
  while (in.size() >= 2) {
    size_t len = static_cast<uint8_t>(in[0]) << 8 | static_cast<uint8_t>(in[1]);
    ASSERT_GE(in.size(), 2 + len);
    auto r = ParseDnsReply(std::span(reinterpret_cast<const uint8_t*>(in.data()) + 2, len));
    ASSERT_TRUE(r);
    replies.push_back(*r);
    in.remove_prefix(2 + len);
  }
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].addresses, std::vector<uint32_t>{kServices});
  EXPECT_EQ(replies[1].rcode, 3);
  peer.Close();
  EXPECT_TRUE(peer.fin);
}

TEST_F(PrivateNetworkTest, MalformedPacketsAreDropped) {
  std::vector<uint8_t> good = BuildUdp(kClient, 5353, kDns, 53, BuildDnsQuery(1, "intranet.example"));
  auto with = [&](auto change) {
    std::vector<uint8_t> p = good;
    change(p);
    return p;
  };
  const std::vector<uint8_t> bad[] = {
      {},
      std::vector<uint8_t>(good.begin(), good.begin() + 19),
      with([](auto& p) { p[0] = 0x65; }),                 // IPv6 version
      with([](auto& p) { p[0] = 0x4F; }),                 // header longer than the packet
      with([](auto& p) { p[3] = static_cast<uint8_t>(p[3] + 40); }),  // total length too big
      with([](auto& p) { p[10] ^= 0xFF; }),               // IP checksum
      with([](auto& p) { p[27] ^= 0xFF; }),               // UDP checksum
      with([](auto& p) { p.resize(28); }),                // UDP header only, length says more
  };
  for (const auto& p : bad) net_.Inject(p);
  EXPECT_TRUE(wire_.out.empty());
  net_.Inject(good);  // and the network still works
  EXPECT_EQ(wire_.out.size(), 1u);
}

class TruncatingNetworkTest : public PrivateNetworkTest {
 protected:
  static PrivateNetworkOptions Truncating() {
    PrivateNetworkOptions o;
    o.dnsTruncateUdp = true;
    return o;
  }
  TruncatingNetworkTest() : PrivateNetworkTest(Truncating()) {}
};

TEST_F(TruncatingNetworkTest, UdpRepliesAreTruncated) {
  net_.Inject(BuildUdp(kClient, 5353, kDns, 53, BuildDnsQuery(5, "intranet.example")));
  ASSERT_EQ(wire_.out.size(), 1u);
  auto p = ParsePacket(wire_.out.front());
  ASSERT_TRUE(p);
  auto r = ParseDnsReply(p->payload);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->addresses.empty());
}

}  // namespace
}  // namespace kestrel::sim
