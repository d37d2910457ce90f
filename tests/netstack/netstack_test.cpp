// Tests of the Netstack's construction, its packet pump and the first packet
// of a connection as it leaves through the tunnel.
#include "netstack/netstack.h"

#include <gtest/gtest.h>

#include "fake_gateway.h"

namespace kestrel::netstack {
namespace {

using namespace testing;  // NOLINT

TEST(NetstackNewTest, RefusesAddressesThatAreNotPlainIPv4) {
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 10, mapped[13] = 1, mapped[14] = 2, mapped[15] = 3;
  std::array<uint8_t, 16> v6{0xFD};
  v6[15] = 1;
  const struct {
    IPAddr addr;
    std::string message;
  } cases[] = {
      {IPAddr(), "VPN address is not IPv4: invalid IP"},
      {IPAddr::V6(mapped), "VPN address is not IPv4: ::ffff:10.1.2.3"},
      {IPAddr::V6(v6), "VPN address is not IPv4: fd00::1"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    StackConfig config = TestConfig();
    config.address = c.addr;
    auto ns = Netstack::New(io, config);
    ASSERT_FALSE(ns.ok());
    EXPECT_EQ(ns.error().message(), c.message);
  }
  // Nothing was left behind: a valid stack can still be built.
  EXPECT_TRUE(Netstack::New(io, TestConfig()).ok());
}

TEST(NetstackNewTest, OneNetstackPerProcessAtATime) {
  asio::io_context io;
  auto first = Netstack::New(io, TestConfig());
  ASSERT_TRUE(first.ok());
  auto second = Netstack::New(io, TestConfig());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message().rfind("create netstack NIC: ", 0), 0u)
      << second.error().message();
  first.value()->Close();
  EXPECT_TRUE(Netstack::New(io, TestConfig()).ok());
}

class NetstackTest : public NetstackFixture {};

TEST_F(NetstackTest, LookupIPv4ReturnsIPv4LiteralsAndRefusesIPv6Ones) {
  const struct {
    std::string host, result;
  } cases[] = {
      {"10.20.30.40", "10.20.30.40"},  // no DNS server needed
      {"::1", "IPv6 is not supported by this VPN tunnel"},
      {"::ffff:10.1.1.1", "IPv6 is not supported by this VPN tunnel"},
      {"fe80::1%eth0", "IPv6 is not supported by this VPN tunnel"},
  };
  for (const auto& c : cases) {
    auto r = Await(ns_->LookupIPv4(ctx_, c.host));
    EXPECT_EQ(r.ok() ? r->ToString() : r.error().message(), c.result) << c.host;
    if (r.ok()) {
      EXPECT_TRUE(r->IsV4());
    }
  }
}

// With a /32 address and no routes, a foreign destination still leaves
// through the tunnel, from VirtualIP, with checksums a receiver accepts.
TEST_F(NetstackTest, FirstSegmentToAForeignNetworkLeavesThroughTheTunnel) {
  StartPump();
  auto dial = Spawn(ns_->DialContext(ctx_, "tcp", "172.16.9.9:443"));
  auto sent = WaitSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_LE(sent[0].size(), 1500u);
  auto syn = ParseTcp(sent[0]);
  ASSERT_TRUE(syn);
  EXPECT_EQ(syn->src, kVirtualIP);
  EXPECT_EQ(syn->dst, Ip(172, 16, 9, 9));
  EXPECT_EQ(syn->dport, 443);
  EXPECT_NE(syn->sport, 0);
  EXPECT_EQ(syn->flags, kSyn);
  EXPECT_TRUE(syn->ipChecksumOk);
  EXPECT_TRUE(syn->tcpChecksumOk);
  EXPECT_FALSE(dial.done());
}

// Packets from the tunnel reach the stack only when they can be IPv4: a SYN
// to a closed port is answered with a reset once it gets through.
TEST_F(NetstackTest, PumpInjectsOnlyWhatCanBeIPv4) {
  StartPump();
  auto syn = BuildTcp(Ip(10, 0, 0, 9), 4000, kVirtualIP, 9, 1, 0, kSyn);
  auto shortOne = std::vector<uint8_t>(syn.begin(), syn.begin() + 19);
  auto v6 = syn;
  v6[0] = 0x60;
  const struct {
    const char* name;
    std::vector<uint8_t> packet;
    bool answered;
  } cases[] = {
      {"19 bytes", shortOne, false},
      {"version 6", v6, false},
      {"IPv4 SYN", syn, true},
  };
  for (const auto& c : cases) {
    Inject(c.packet);
    RunFor(std::chrono::milliseconds(30));
    auto sent = TakeSent();
    EXPECT_EQ(!sent.empty(), c.answered) << c.name;
    if (!sent.empty()) {
      auto rst = ParseTcp(sent[0]);
      ASSERT_TRUE(rst) << c.name;
      EXPECT_TRUE(rst->flags & kRst) << c.name;
    }
    EXPECT_FALSE(pump_->done()) << c.name;
  }
}

// How the pump ends: clean ends give no error, failures their cause.
TEST_F(NetstackTest, PumpEndings) {
  const struct {
    const char* name;
    std::function<void(NetstackFixture&)> act;
    std::string result;  // empty: a clean end
  } cases[] = {
      {"context cancelled", [](NetstackFixture& f) { f.ctx_.Cancel(); }, ""},
      {"link closed", [](NetstackFixture& f) { f.link_->Close(); }, ""},
      {"netstack closed", [](NetstackFixture& f) { f.ns_->Close(); }, ""},
      {"end of stream", [](NetstackFixture& f) { f.link_->End(Error::Eof()); }, "VPN receive: EOF"},
      {"write fails",
       [](NetstackFixture& f) {
         f.link_->writeError = Error("connection reset by peer");
         f.Spawn(f.ns_->DialContext(f.ctx_, "tcp", "10.0.0.1:80"));
       },
       "VPN send: connection reset by peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    io_.restart();
    ctx_ = Context::Background();
    SetUp();
    StartPump();
    RunFor(std::chrono::milliseconds(10));
    ASSERT_FALSE(pump_->done());
    c.act(*this);
    ASSERT_TRUE(RunUntil([&] { return pump_->done(); }, std::chrono::seconds(2)));
    EXPECT_EQ(pump_->get().message(), c.result);
  }
}

}  // namespace
}  // namespace kestrel::netstack
