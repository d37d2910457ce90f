// Tests of the simulator's tunnel end to end in-process: a client opens the
// tunnel with OpenTunnel and exchanges real packets with the private network
// through the optionally shaped link.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <span>
#include <utility>

#include "gateway_sim/packet_network.h"
#include "raw_peer.h"
#include "sslvpn/client.h"
#include "sslvpn/test_support.h"
#include "sslvpn/tunnel.h"
#include "test_util/run_coro.h"

namespace kestrel::sim {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

const std::string kCookie = "0123456789abcdefghijklmnopqrstuv";

TunnelOptions Shaped(LinkShape link) {
  TunnelOptions t;
  t.link = link;
  return t;
}

struct Relay {
  explicit Relay(LinkShape link) : Relay(Shaped(link)) {}
  explicit Relay(TunnelOptions tunnel) {
    SimOptions options;
    options.tunnel = std::move(tunnel);
    gw = kestrel::testing::StartSim(io, std::move(options));
    gw->state().issuedCookies.insert(kCookie);
    client.Address = kestrel::testing::SimAddress(*gw);
    client.InsecureSkipVerify = true;
  }
  asio::io_context io;
  std::unique_ptr<GatewaySim> gw;
  sslvpn::Client client;
};

TEST(TunnelRelayTest, DnsQueryAndAnswerCrossTheLink) {
  const struct {
    const char* name;
    LinkShape link;
    bool answered;
    Clock::duration minRoundTrip;
  } cases[] = {
      {"unshaped", {}, true, 0ms},
      {"40 ms each way", {.delay = 40ms}, true, 80ms},
      {"slow and lossless", {.bandwidthBps = 1'000'000, .loss = 0}, true, 0ms},
      {"everything lost", {.loss = 1.0}, false, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r(c.link);
    Result<sslvpn::OpenedTunnel> opened = kestrel::testing::RunCoro(r.io, r.client.OpenTunnel(kCookie));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    sslvpn::Tunnel& tunnel = *opened->tunnel;

    const Bytes query = testing::BuildUdp(testing::Ip(198, 18, 0, 2), 5353,
                                          testing::Ip(198, 18, 0, 53), 53,
                                          testing::BuildDnsQuery(7, "intranet.example"));
    const Clock::time_point sent = Clock::now();
    ASSERT_FALSE(kestrel::testing::RunCoro(r.io, tunnel.WritePacket(query)));
    std::optional<Result<Bytes>> answer = kestrel::testing::RunCoro(
        r.io, kestrel::testing::WithTimeout(tunnel.ReadPacket(), 1500ms));
    if (!c.answered) {
      EXPECT_FALSE(answer.has_value());
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(answer->ok()) << answer->error().message();
    EXPECT_GE(Clock::now() - sent, c.minRoundTrip);
    std::optional<testing::Packet> packet = testing::ParsePacket(**answer);
    ASSERT_TRUE(packet.has_value());
    EXPECT_EQ(packet->src, testing::Ip(198, 18, 0, 53));
    EXPECT_EQ(packet->dport, 5353);
    std::optional<testing::DnsReply> reply = testing::ParseDnsReply(packet->payload);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->id, 7);
    EXPECT_EQ(reply->addresses, std::vector<uint32_t>{testing::Ip(198, 18, 0, 10)});
  }
}

// Stands in for what is behind the tunnel: keeps what reaches it and lets
// the test send packets towards the client.
struct RecordingNetwork : PacketNetwork {
  void Inject(std::span<const uint8_t> packet) override {
    injected.emplace_back(packet.begin(), packet.end());
  }
  void SetOutput(Output o) override { output = std::move(o); }
  std::vector<Bytes> injected;
  Output output;
};

// Benchmarks put loss on one direction to choose which sender has to
// recover; lost the wrong way, they would measure the other sender.
TEST(TunnelRelayTest, OneWayLossDropsOnlyThatDirection) {
  struct Case {
    const char* name;
    TunnelOptions tunnel;
    bool reachesNetwork, reachesClient;
  };
  std::vector<Case> cases;
  cases.push_back({"upload path", {}, false, true});
  cases.back().tunnel.uploadLoss = 1.0;
  cases.push_back({"download path", {}, true, false});
  cases.back().tunnel.downloadLoss = 1.0;
  cases.push_back({"both but the download path", Shaped({.loss = 1.0}), false, true});
  cases.back().tunnel.downloadLoss = 0.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay r(c.tunnel);
    auto owned = std::make_unique<RecordingNetwork>();
    RecordingNetwork& net = *owned;
    r.gw->state().network = std::move(owned);
    Result<sslvpn::OpenedTunnel> opened = kestrel::testing::RunCoro(r.io, r.client.OpenTunnel(kCookie));
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    sslvpn::Tunnel& tunnel = *opened->tunnel;
    ASSERT_TRUE(kestrel::testing::RunUntil(r.io, [&] { return bool(net.output); }));

    const Bytes up = testing::BuildUdp(testing::Ip(198, 18, 0, 2), 5000,
                                       testing::Ip(198, 18, 0, 10), 9, Bytes{1});
    const Bytes down = testing::BuildUdp(testing::Ip(198, 18, 0, 10), 9,
                                         testing::Ip(198, 18, 0, 2), 5000, Bytes{2});
    ASSERT_FALSE(kestrel::testing::RunCoro(r.io, tunnel.WritePacket(up)));
    net.output(down);
    std::optional<Result<Bytes>> got = kestrel::testing::RunCoro(
        r.io, kestrel::testing::WithTimeout(tunnel.ReadPacket(), 500ms));
    // The client's packet was sent first; give it time to arrive, if it can.
    kestrel::testing::RunUntil(r.io, [&] { return !net.injected.empty(); }, 300ms);
    EXPECT_EQ(net.injected, c.reachesNetwork ? std::vector<Bytes>{up} : std::vector<Bytes>{});
    ASSERT_EQ(got.has_value(), c.reachesClient);
    if (got) {
      ASSERT_TRUE(got->ok()) << got->error().message();
      EXPECT_EQ(**got, down);
    }
  }
}

}  // namespace
}  // namespace kestrel::sim
