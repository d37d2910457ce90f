// Tests of name lookup through the tunnel: the stub resolver against a fake
// DNS server, the DNS server choice, the DNS dialer on the stack, and whole
// lookups whose queries leave through the tunnel over UDP and TCP.
#include "netstack/dns_lookup.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "fake_gateway.h"
#include "gateway_sim/private_network/dns_server.h"
#include "netstack/netstack.h"
#include "netstack/udp_conn.h"
#include "test_util/run_coro.h"

namespace kestrel::netstack {
namespace {

using namespace testing;  // NOLINT
using std::chrono::milliseconds;

IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPAddr::V4({a, b, c, d}); }

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

/// The simulator's DNS table, plus a name that exists without A records.
std::vector<sim::DnsRecord> Records() {
  std::vector<sim::DnsRecord> r = sim::PrivateNetworkOptions().dnsRecords;
  r.push_back({"nodata.example", {}});
  return r;
}

/// A DNS server behind a fake dialer. Datagram connections answer each
/// written message; stream connections each length-prefixed message.
struct FakeDns {
  /// The replies to one query (none: stay silent). Defaults to the
  /// simulator's answers, truncated over UDP when `truncateUdp` is set.
  std::function<std::vector<std::vector<uint8_t>>(bool stream, std::span<const uint8_t> query)>
      respond;
  bool truncateUdp = false;
  Error dialError;
  std::vector<std::string> networks;   // every dial, in order
  std::vector<std::string> proposed;   // the server address each dial was given
  int openConns = 0;

  std::vector<std::vector<uint8_t>> Respond(bool stream, std::span<const uint8_t> q) {
    if (respond) return respond(stream, q);
    auto reply = sim::AnswerDnsQuery(q, Records(), stream ? 65535 : sim::kDnsUdpLimit,
                                     truncateUdp && !stream);
    if (reply.empty()) return {};
    return {reply};
  }

  class Conn final : public kestrel::Conn {
   public:
    Conn(FakeDns& dns, bool stream, const asio::any_io_executor& ex)
        : dns_(dns), stream_(stream), wake_(ex, asio::steady_timer::time_point::max()) {
      ++dns_.openConns;
    }
    ~Conn() override { --dns_.openConns; }
    awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
      for (;;) {
        if (closed_) co_return Error::Closed();
        if (!out_.empty()) {
          std::vector<uint8_t>& front = out_.front();
          size_t n = std::min(buf.size(), front.size());
          std::copy_n(front.begin(), n, static_cast<uint8_t*>(buf.data()));
          if (stream_ && n < front.size()) {
            front.erase(front.begin(), front.begin() + std::ptrdiff_t(n));
          } else {
            out_.pop_front();
          }
          co_return n;
        }
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kUseTuple);
      }
    }
    awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
      if (closed_) co_return Error::Closed();
      auto* p = static_cast<const uint8_t*>(buf.data());
      in_.insert(in_.end(), p, p + buf.size());
      if (!stream_) {
        for (auto& r : dns_.Respond(false, in_)) out_.push_back(r);
        in_.clear();
      }
      while (stream_ && in_.size() >= 2 && in_.size() >= 2 + size_t(in_[0] << 8 | in_[1])) {
        size_t len = size_t(in_[0] << 8 | in_[1]);
        for (auto& r : dns_.Respond(true, std::span(in_).subspan(2, len))) {
          std::vector<uint8_t> framed(2 + r.size());
          framed[0] = uint8_t(r.size() >> 8);
          framed[1] = uint8_t(r.size());
          std::copy(r.begin(), r.end(), framed.begin() + 2);
          out_.push_back(std::move(framed));
        }
        in_.erase(in_.begin(), in_.begin() + std::ptrdiff_t(2 + len));
      }
      wake_.cancel();
      co_return buf.size();
    }
    void Close() override {
      closed_ = true;
      wake_.cancel();
    }
    asio::ip::tcp::endpoint LocalEndpoint() const override { return {}; }
    asio::ip::tcp::endpoint RemoteEndpoint() const override { return {}; }

   private:
    FakeDns& dns_;
    bool stream_;
    asio::steady_timer wake_;
    std::vector<uint8_t> in_;
    std::deque<std::vector<uint8_t>> out_;
    bool closed_ = false;
  };

  DnsDialer Dialer() {
    return [this](Context, std::string network,
                  std::string address) -> awaitable<Result<std::unique_ptr<kestrel::Conn>>> {
      networks.push_back(network);
      proposed.push_back(address);
      if (dialError) co_return dialError;
      bool stream = network == "tcp";
      co_return std::unique_ptr<kestrel::Conn>(
          std::make_unique<Conn>(*this, stream, co_await asio::this_coro::executor));
    };
  }
};

class ResolverTest : public ::testing::Test {
 protected:
  /// Looks `host` up with `dns` as the DNS list, through the fake server.
  Result<IPAddr> Lookup(std::string host, std::vector<IPAddr> dns = {V4(10, 0, 0, 53)},
                        ResolverOptions options = {2, milliseconds(50)}) {
    chosen_.clear();
    auto makeDialer = [this](IPAddr server) {
      chosen_.push_back(server);
      return fake_.Dialer();
    };
    auto coro = [&]() -> awaitable<Result<IPAddr>> {
      co_return co_await LookupIPv4Name(ctx_, dns, host, makeDialer, options);
    };
    return kestrel::testing::RunCoro(io_, coro());
  }

  asio::io_context io_;
  Context ctx_ = Context::Background();
  FakeDns fake_;
  std::vector<IPAddr> chosen_;
};

TEST_F(ResolverTest, AnswersAndErrors) {
  struct Case {
    const char* label;
    std::string host;
    bool truncate;
    std::string result;  // an address, or the error message
    std::vector<std::string> networks;
  };
  const Case cases[] = {
      {"one address", "intranet.example", false, "198.18.0.10", {"udp"}},
      {"absolute name", "intranet.example.", false, "198.18.0.10", {"udp"}},
      {"several addresses: the first", "multi.intranet.example", false, "198.18.0.11", {"udp"}},
      {"truncated: again over TCP", "multi.intranet.example", true, "198.18.0.11",
       {"udp", "tcp"}},
      {"unknown name", "nowhere.example", false, "lookup nowhere.example: no such host",
       {"udp"}},
      {"unknown name over TCP", "nowhere.example", true, "lookup nowhere.example: no such host",
       {"udp", "tcp"}},
      {"no A records", "nodata.example", false, "\"nodata.example\" has no IPv4 address",
       {"udp"}},
      {"leading zero is a name", "010.1.1.1", false, "lookup 010.1.1.1: no such host", {"udp"}},
      {"not a domain name", "bad name", false, "lookup bad name: no such host", {}},
      {"escape-like name", "a\\.b", false, "lookup a\\.b: no such host", {}},
      {"empty label", "a..example", false, "lookup a..example: no such host", {}},
      {"label too long", std::string(64, 'a') + ".example", false,
       "lookup " + std::string(64, 'a') + ".example: no such host", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fake_ = FakeDns();
    fake_.truncateUdp = c.truncate;
    Result<IPAddr> r = Lookup(c.host);
    EXPECT_EQ(r.ok() ? r->ToString() : r.error().message(), c.result);
    EXPECT_EQ(fake_.networks, c.networks);
    EXPECT_EQ(fake_.openConns, 0);
  }
}

TEST_F(ResolverTest, ChoosesTheFirstPlainIPv4Server) {
  auto v6 = ParseIP("fd00::53").value();
  auto mapped = ParseIP("::ffff:10.0.0.9").value();
  const struct {
    std::vector<IPAddr> dns;
    std::string chosen;  // empty: none qualifies
  } cases[] = {
      {{V4(0, 0, 0, 0), v6, V4(10, 0, 0, 53)}, "10.0.0.53"},
      {{mapped, V4(10, 0, 0, 1), V4(10, 0, 0, 2)}, "10.0.0.1"},
      {{}, ""},
      {{V4(0, 0, 0, 0), v6, mapped, IPAddr()}, ""},
  };
  for (const auto& c : cases) {
    fake_ = FakeDns();
    Result<IPAddr> r = Lookup("intranet.example", c.dns);
    if (c.chosen.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), "VPN did not provide an IPv4 DNS server");
      EXPECT_TRUE(chosen_.empty());
      EXPECT_TRUE(fake_.networks.empty());
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      ASSERT_EQ(chosen_.size(), 1u);
      EXPECT_EQ(chosen_[0].ToString(), c.chosen);
      EXPECT_EQ(fake_.proposed, std::vector<std::string>{c.chosen + ":53"});
    }
  }
}

TEST_F(ResolverTest, IgnoresRepliesThatDoNotMatchTheQuery) {
  fake_.respond = [](bool, std::span<const uint8_t> q) {
    auto good = sim::AnswerDnsQuery(q, Records(), 512, false);
    auto wrongId = good;
    wrongId[1] ^= 1;
    auto otherName = sim::AnswerDnsQuery(
        std::vector<uint8_t>(q.begin(), q.end()), {{"intranet.example", {V4(1, 2, 3, 4)}}}, 512,
        false);
    otherName[13] ^= 0x01;  // the right id, but another question
    std::vector<uint8_t> garbage = {0x12};
    return std::vector<std::vector<uint8_t>>{wrongId, otherName, garbage, good};
  };
  Result<IPAddr> r = Lookup("intranet.example");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToString(), "198.18.0.10");
}

TEST_F(ResolverTest, ServerFailuresAndBadReplies) {
  auto withFlags = [](uint16_t set) {
    return [set](bool, std::span<const uint8_t> q) {
      auto reply = sim::AnswerDnsQuery(q, Records(), 512, false);
      reply[3] = uint8_t((reply[3] & 0xF0) | set);
      return std::vector<std::vector<uint8_t>>{reply};
    };
  };
  const struct {
    const char* label;
    std::function<std::vector<std::vector<uint8_t>>(bool, std::span<const uint8_t>)> respond;
    std::string message;
  } cases[] = {
      {"SERVFAIL", withFlags(2), "lookup intranet.example: server misbehaving"},
      {"REFUSED", withFlags(5), "lookup intranet.example: server misbehaving"},
      {"answer cut short",
       [](bool, std::span<const uint8_t> q) {
         auto reply = sim::AnswerDnsQuery(q, Records(), 512, false);
         reply.resize(reply.size() > 3 ? reply.size() - 3 : 0);
         return std::vector<std::vector<uint8_t>>{reply};
       },
       "lookup intranet.example: cannot parse DNS reply"},
      {"TCP reply for another query",
       [](bool stream, std::span<const uint8_t> q) {
         auto reply = sim::AnswerDnsQuery(q, Records(), 512, !stream);
         if (stream) reply[0] ^= 1;
         return std::vector<std::vector<uint8_t>>{reply};
       },
       "lookup intranet.example: server misbehaving"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fake_ = FakeDns();
    fake_.respond = c.respond;
    Result<IPAddr> r = Lookup("intranet.example");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST_F(ResolverTest, SilenceIsRetriedThenTimesOut) {
  fake_.respond = [](bool, std::span<const uint8_t>) {
    return std::vector<std::vector<uint8_t>>{};
  };
  Result<IPAddr> r = Lookup("intranet.example", {V4(10, 0, 0, 53)}, {3, milliseconds(30)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup intranet.example: i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(fake_.networks, (std::vector<std::string>{"udp", "udp", "udp"}));
  EXPECT_EQ(fake_.openConns, 0);
}

TEST_F(ResolverTest, CancellationEndsTheLookup) {
  fake_.respond = [](bool, std::span<const uint8_t>) {
    return std::vector<std::vector<uint8_t>>{};
  };
  asio::steady_timer cancel(io_, milliseconds(20));
  cancel.async_wait([this](auto) { ctx_.Cancel(); });
  // A long per-query time limit: only the cancellation can end this soon.
  Result<IPAddr> r = Lookup("intranet.example", {V4(10, 0, 0, 53)}, {3, std::chrono::hours(1)});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled)) << r.error().message();
  EXPECT_EQ(r.error().message(), "lookup intranet.example: context canceled");
  EXPECT_EQ(fake_.openConns, 0);

  // An already cancelled context sends nothing.
  fake_ = FakeDns();
  r = Lookup("intranet.example");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrorKind::kCanceled));
  EXPECT_TRUE(fake_.networks.empty());
}

TEST_F(ResolverTest, DialErrorsAreReported) {
  fake_.dialError = Error("unsupported DNS network \"udp\"");
  Result<IPAddr> r = Lookup("intranet.example");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "lookup intranet.example: unsupported DNS network \"udp\"");
}

// ---- through the stack ----

constexpr uint32_t kDnsServer = Ip(10, 0, 0, 53);

class DnsThroughStackTest : public NetstackFixture {
 public:
  void SetUp() override {
    StackConfig config = TestConfig();
    config.dnsServers = {V4(0, 0, 0, 0), ParseIP("fd00::53").value(), IPAddr::V4(kDnsServer)};
    auto ns = Netstack::New(io_, config);
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(ns).value();
  }

  /// Answers the UDP queries that the stack sent to the DNS server;
  /// returns how many it answered.
  int AnswerUdp(bool truncate) {
    int answered = 0;
    for (auto& p : TakeSent()) {
      auto d = ParseUdp(p);
      if (!d) continue;
      EXPECT_EQ(d->src, kVirtualIP);
      EXPECT_EQ(d->dst, kDnsServer);
      EXPECT_EQ(d->dport, 53);
      EXPECT_TRUE(d->checksumOk);
      auto reply = sim::AnswerDnsQuery(d->payload, Records(), sim::kDnsUdpLimit, truncate);
      Inject(BuildUdp(d->dst, d->dport, d->src, d->sport, reply));
      ++answered;
    }
    return answered;
  }
};

TEST_F(DnsThroughStackTest, LiteralsNeedNoServer) {
  ns_->Close();
  StackConfig config = TestConfig();  // no DNS at all
  ns_ = std::move(Netstack::New(io_, config)).value();
  StartPump();
  const struct {
    std::string host;
    std::string result;
  } cases[] = {
      {"10.20.30.40", "10.20.30.40"},
      {"::1", "IPv6 is not supported by this VPN tunnel"},
      {"::ffff:10.1.1.1", "IPv6 is not supported by this VPN tunnel"},
      {"fe80::1%eth0", "IPv6 is not supported by this VPN tunnel"},
      {"010.1.1.1", "VPN did not provide an IPv4 DNS server"},
      {"intranet.example", "VPN did not provide an IPv4 DNS server"},
  };
  for (const auto& c : cases) {
    Result<IPAddr> r = Await(ns_->LookupIPv4(ctx_, c.host));
    EXPECT_EQ(r.ok() ? r->ToString() : r.error().message(), c.result) << c.host;
  }
  RunFor(milliseconds(20));
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(DnsThroughStackTest, ResolvesOverUdp) {
  StartPump();
  auto lookup = Spawn(ns_->LookupIPv4(ctx_, "multi.intranet.example"));
  ASSERT_TRUE(RunUntil([&] { return AnswerUdp(false) > 0; }));
  ASSERT_TRUE(RunUntil([&] { return lookup.done(); }));
  Result<IPAddr> r = lookup.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToString(), "198.18.0.11");
}

TEST_F(DnsThroughStackTest, TruncatedReplyIsRepeatedOverTcp) {
  StartPump();
  auto lookup = Spawn(ns_->LookupIPv4(ctx_, "intranet.example"));
  ASSERT_TRUE(RunUntil([&] { return AnswerUdp(true) > 0; }));
  // The stack now opens a TCP connection to the server's port 53 and sends
  // the query with its length.
  PeerServer peer;
  peer.addr = kDnsServer;
  peer.port = 53;
  ASSERT_TRUE(ExchangeUntil(peer, [&] {
    return peer.received.size() >= 2 &&
           peer.received.size() >= 2 + size_t(uint8_t(peer.received[0]) << 8 |
                                              uint8_t(peer.received[1]));
  }));
  auto query = Bytes(peer.received.substr(2));
  auto reply = sim::AnswerDnsQuery(query, Records(), 65535, false);
  std::string framed{char(reply.size() >> 8), char(reply.size())};
  framed.append(reply.begin(), reply.end());
  Inject(peer.Data(framed));
  ASSERT_TRUE(ExchangeUntil(peer, [&] { return lookup.done(); }));
  Result<IPAddr> r = lookup.get();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ToString(), "198.18.0.10");
}

TEST_F(DnsThroughStackTest, DialerNetworks) {
  StartPump();
  DnsDialer dial = MakeDnsDialer(IPAddr::V4(kDnsServer));
  for (std::string network : {"udp", "udp4"}) {
    // The proposed address is ignored.
    auto conn = Await(dial(ctx_, network, "192.0.2.1:5353"));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    EXPECT_EQ((*conn)->RemoteEndpoint().address().to_string(), "10.0.0.53");
    EXPECT_EQ((*conn)->RemoteEndpoint().port(), 53);
    EXPECT_EQ((*conn)->LocalEndpoint().address().to_string(), "10.1.2.3");
    EXPECT_NE((*conn)->LocalEndpoint().port(), 0);
    auto wrote = Await((*conn)->WriteSome(asio::buffer(std::string_view("query"))));
    ASSERT_TRUE(wrote.ok()) << wrote.error().message();
    auto sent = WaitSent();
    ASSERT_EQ(sent.size(), 1u);
    auto d = ParseUdp(sent[0]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->dst, kDnsServer);
    EXPECT_EQ(d->dport, 53);
    EXPECT_EQ(d->sport, (*conn)->LocalEndpoint().port());
    EXPECT_EQ(d->payload, Bytes("query"));
  }
  for (std::string network : {"tcp", "tcp4"}) {
    Context dialCtx = ctx_.WithCancel();
    auto conn = Spawn(dial(dialCtx, network, "192.0.2.1:5353"));
    auto sent = WaitSent();
    ASSERT_EQ(sent.size(), 1u);
    auto s = ParseTcp(sent[0]);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->flags & kSyn, kSyn);
    EXPECT_EQ(s->dst, kDnsServer);
    EXPECT_EQ(s->dport, 53);
    dialCtx.Cancel();
    ASSERT_TRUE(RunUntil([&] { return conn.done(); }));
    EXPECT_TRUE(conn.get().error().Is(ErrorKind::kCanceled));
    RunFor(milliseconds(10));
    TakeSent();
  }
  for (std::string network : {"ip6", "udp6", "tcp6", "UDP", "ip", ""}) {
    auto conn = Await(dial(ctx_, network, "10.0.0.53:53"));
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.error().message(), "unsupported DNS network " + Quote(network));
  }
  RunFor(milliseconds(10));
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(DnsThroughStackTest, DatagramEndpointReadsAndCloses) {
  StartPump();
  DnsDialer dial = MakeDnsDialer(IPAddr::V4(kDnsServer));
  auto dialed = Await(dial(ctx_, "udp", ""));
  ASSERT_TRUE(dialed.ok());
  std::unique_ptr<Conn> conn = std::move(dialed).value();
  uint16_t port = conn->LocalEndpoint().port();

  // Datagrams from anywhere but the server's port 53 never reach the reader;
  // past the queue's bound, datagrams are dropped.
  Inject(BuildUdp(kDnsServer, 5353, kVirtualIP, port, Bytes("wrong port")));
  Inject(BuildUdp(Ip(10, 0, 0, 54), 53, kVirtualIP, port, Bytes("wrong host")));
  for (size_t i = 0; i < UdpConn::kMaxQueued + 4; ++i) {
    Inject(BuildUdp(kDnsServer, 53, kVirtualIP, port, Bytes("reply " + std::to_string(i))));
  }
  RunFor(milliseconds(20));
  std::array<char, 5> small;
  for (size_t i = 0; i < UdpConn::kMaxQueued; ++i) {
    auto n = Await(conn->ReadSome(asio::buffer(small)));
    ASSERT_TRUE(n.ok());
    // One datagram per read, cut to the buffer.
    EXPECT_EQ(std::string(small.data(), *n), "reply");
  }
  auto pending = Spawn(conn->ReadSome(asio::buffer(small)));
  RunFor(milliseconds(20));
  EXPECT_FALSE(pending.done());
  conn->Close();
  ASSERT_TRUE(RunUntil([&] { return pending.done(); }));
  EXPECT_TRUE(pending.get().error().Is(ErrorKind::kClosed));

  // Closing the stack fails a pending read as well.
  auto second = Await(dial(ctx_, "udp", ""));
  ASSERT_TRUE(second.ok());
  auto read = Spawn((*second)->ReadSome(asio::buffer(small)));
  RunFor(milliseconds(10));
  ns_->Close();
  ASSERT_TRUE(RunUntil([&] { return read.done(); }));
  EXPECT_TRUE(read.get().error().Is(ErrorKind::kClosed));
}

}  // namespace
}  // namespace kestrel::netstack
