// Tests of OpenTunnel: the request on the wire, the bootstrap deadline, each
// failure step (through a scripted gateway connection and through the
// simulator's knobs), and the hand-over to a working Tunnel.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sslvpn/client.h"
#include "sslvpn/tunnel.h"
#include "test_support.h"
#include "test_util/memory_conn.h"
#include "test_util/run_coro.h"

namespace kestrel::sslvpn {
namespace {

using namespace std::chrono_literals;
using kestrel::testing::MemoryConnOptions;
using kestrel::testing::RunCoro;
using kestrel::testing::ScriptedConn;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Ten digits and the letters a to v make 10 + 22 = 32 bytes, the length OpenTunnel insists on. A
// change of length would make the tests fail before they dial.
const std::string kCookie = "0123456789abcdefghijklmnopqrstuv";

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A 28-byte configuration: 198.18.0.2 with `mask`, gateway 198.18.0.1, DNS
// 198.18.0.53 and 0.0.0.0, no routes.
Bytes Config(Bytes mask = {255, 255, 255, 0}) {
  // The first two bytes are the type 0x0201 and the next two the payload length, high byte first:
  // 0x0018 is 24. Six groups of four bytes follow, 6 * 4 = 24, so the whole message has 4 + 24 =
  // 28 bytes. A change to the payload has to keep this length in step.
  return Cat({{0x02, 0x01, 0x00, 0x18, 198, 18, 0, 2}, mask,
              {198, 18, 0, 1, 198, 18, 0, 53, 0, 0, 0, 0, 0, 0, 0, 0}});
}

// Shortens a message to its first `n` bytes. For example, 14 bytes of Config() are the 4-byte
// header and 10 of the 24 payload bytes. A larger `n` than the message would pad it with zeros.
Bytes Prefix(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

// What a scripted gateway connection saw, kept after OpenTunnel drops it.
struct Seen {
  Bytes written;
  bool closed = false;
  // One entry per SetDeadline call, in call order. An empty optional stands for a call that
  // cleared the deadline.
  std::vector<std::optional<Clock::time_point>> deadlines;
};

// Passes reads and writes on to a ScriptedConn and records what OpenTunnel does in the shared
// Seen. The record is held by shared_ptr because the connection is destroyed when OpenTunnel
// fails, while the test still wants to look at it.
class FakeGatewayConn final : public GatewayConn {
 public:
  FakeGatewayConn(const asio::any_io_executor& ex, std::vector<Bytes> chunks,
                  MemoryConnOptions options, Error end, size_t failDeadlineCall,
                  std::shared_ptr<Seen> seen)
      : inner_(ex, std::move(chunks), std::move(options), std::move(end)),
        failDeadlineCall_(failDeadlineCall),
        seen_(std::move(seen)) {}
  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await inner_.ReadSome(buf);
  }
  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    Result<size_t> r = co_await inner_.WriteSome(buf);
    // Copied after each write, successful or not, since inner_ and its buffer go away with this
    // object.
    seen_->written = inner_.written();
    co_return r;
  }
  void Close() override {
    seen_->closed = true;
    inner_.Close();
  }
  asio::ip::tcp::endpoint LocalEndpoint() const override { return inner_.LocalEndpoint(); }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return inner_.RemoteEndpoint(); }
  Error SetDeadline(std::optional<Clock::time_point> deadline) override {
    // The call is recorded before the comparison, so the size equals the number of the current
    // call: 1 on the first, 2 on the second. A failDeadlineCall of 0 therefore matches no call.
    // The deadline is not passed to inner_, so a script cannot time out through it.
    seen_->deadlines.push_back(deadline);
    if (seen_->deadlines.size() == failDeadlineCall_) return Error("deadline refused");
    return {};
  }

 private:
  ScriptedConn inner_;
  size_t failDeadlineCall_;
  std::shared_ptr<Seen> seen_;
};

// What one scripted connection does: it delivers `chunks` through its reads and then reports
// `end`. With the default, a script that runs out looks like a gateway that closed the connection.
struct Script {
  std::vector<Bytes> chunks;
  MemoryConnOptions options = {};
  Error end = Error::Eof();
  size_t failDeadlineCall = 0;  // 1: the first SetDeadline fails, 2: the second
};

// A client whose dial hands out one scripted connection per call.
Client ScriptedClient(asio::io_context& io, Script script, std::shared_ptr<Seen> seen,
                      int* dials) {
  Client client;
  client.Timeout = 3s;
  // The script is copied into the lambda and copied again for each connection, so a second dial
  // would start from the beginning. `io` and `dials` are held by reference and pointer and must
  // outlive the client. The captures live in the stored lambda, not in the coroutine frame, so the
  // client must exist until the dial has finished.
  client.dialOverride = [&io, script, seen, dials]()
      -> awaitable<Result<std::unique_ptr<GatewayConn>>> {
    ++*dials;
    co_return std::unique_ptr<GatewayConn>(std::make_unique<FakeGatewayConn>(
        io.get_executor(), script.chunks, script.options, script.end, script.failDeadlineCall,
        seen));
  };
  return client;
}

// The length is checked before anything else happens. The lengths 31 and 33 sit on both sides of
// the accepted 32, and the dial count of 0 shows that no connection was opened for them.
TEST(OpenTunnelTest, RejectsCookiesOfOtherLengthsWithoutDialing) {
  for (size_t len : {0, 31, 33}) {
    asio::io_context io;
    int dials = 0;
    Client client = ScriptedClient(io, {}, std::make_shared<Seen>(), &dials);
    Result<OpenedTunnel> r = RunCoro(io, client.OpenTunnel(std::string(len, 'c')));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "sslvpn_logincookie must be 32 bytes, got " + std::to_string(len));
    EXPECT_EQ(dials, 0);
  }
}

// Wrapping adds the name of the step to the message but must keep the error kind, so that a caller
// can still recognise a timeout.
TEST(OpenTunnelTest, WrapsTheDialError) {
  asio::io_context io;
  Client client;
  client.dialOverride = []() -> awaitable<Result<std::unique_ptr<GatewayConn>>> {
    co_return Error::Timeout();
  };
  Result<OpenedTunnel> r = RunCoro(io, client.OpenTunnel(kCookie));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "dial tunnel TLS: i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
}

TEST(OpenTunnelTest, SendsTheRequestUnderOneDeadlineAndHandsOverTheStream) {
  asio::io_context io;
  auto seen = std::make_shared<Seen>();
  int dials = 0;
  // The first frame arrives in the same read as the configuration: it must
  // stay for the Tunnel.
  Client client = ScriptedClient(io, {{Cat({Config(), {0, 0, 0, 1, 0x45}})}}, seen, &dials);
  // Taken before the call so that the deadline can be bracketed: OpenTunnel computes it between
  // this moment and the check below, so it must lie between `before` + 3 s and the later time + 3
  // s.
  const Clock::time_point before = Clock::now();
  Result<OpenedTunnel> r = RunCoro(io, client.OpenTunnel(kCookie));
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The request is four fixed bytes followed by the raw cookie, 4 + 32 = 36 bytes, with no
  // terminator.
  EXPECT_EQ(seen->written, Cat({{1, 1, 0, 0}, Bytes(kCookie.begin(), kCookie.end())}));
  // Two calls are expected: one sets the limit for the whole exchange and one clears it. Setting a
  // new deadline before each read or write would add entries and fail here.
  ASSERT_EQ(seen->deadlines.size(), 2u);
  ASSERT_TRUE(seen->deadlines[0].has_value());
  EXPECT_GE(*seen->deadlines[0], before + 3s);
  EXPECT_LE(*seen->deadlines[0], Clock::now() + 3s);
  EXPECT_FALSE(seen->deadlines[1].has_value());
  // On success the connection must stay open, because the Tunnel now owns it. Closing the Tunnel
  // at the end of the test is what closes the connection.
  EXPECT_FALSE(seen->closed);
  EXPECT_EQ(r->config.Raw, Config());
  EXPECT_EQ(r->config.VirtualIP.ToString(), "198.18.0.2");
  EXPECT_EQ(r->config.PrefixLen, 24);

  Result<Bytes> packet = RunCoro(io, r->tunnel->ReadPacket());
  ASSERT_TRUE(packet.ok()) << packet.error().message();
  // The frame sent along with the configuration has a 4-byte header ending in the length 1, then
  // one byte of data. Had OpenTunnel read beyond the 28 configuration bytes and dropped the rest,
  // this byte would be lost.
  EXPECT_EQ(*packet, Bytes{0x45});
  r->tunnel->Close();
  EXPECT_TRUE(seen->closed);
}

TEST(OpenTunnelTest, EachFailureClosesTheConnection) {
  // The rows follow the order of the steps: set the deadline, send the request, read the header,
  // check type and length, read the payload, parse it, clear the deadline. A read that gets no
  // bytes at all reports "EOF", while one cut off part way reports "unexpected EOF". So two of
  // four header bytes give the second, and a complete header with no payload gives the first.
  const struct {
    const char* name;
    Script script;
    std::string error;
  } cases[] = {
      {"deadline refused", {{Config()}, {}, Error::Eof(), 1},
       "set tunnel bootstrap deadline: deadline refused"},
      {"request write accepts nothing", {{Config()}, {.zeroWrites = true}},
       "send tunnel request: unexpected EOF"},
      {"request write fails", {{Config()}, {.failWritesAfter = 10}},
       "send tunnel request: connection reset by peer"},
      {"gateway closes", {{}}, "read tunnel config header: EOF"},
      {"header cut short", {{{2, 1}}}, "read tunnel config header: unexpected EOF"},
      {"header read fails", {{}, {}, Error("connection reset by peer")},
       "read tunnel config header: connection reset by peer"},
      {"type 0x0000", {{Cat({{0, 0, 0, 0x18}, Bytes(24)})}},
       "unexpected tunnel config type 0x0000"},
      // Nothing more is read: the script would block forever after it.
      {"declared length 23", {{{2, 1, 0, 0x17}}, {}, Error()},
       "tunnel config payload too short: 23"},
      {"payload missing", {{{2, 1, 0, 0x18}}}, "read tunnel config payload: EOF"},
      {"payload cut short", {{Prefix(Config(), 14)}},
       "read tunnel config payload: unexpected EOF"},
      {"mask not contiguous", {{Config({255, 0, 255, 0})}}, "invalid IPv4 mask 255.0.255.0"},
      {"clearing the deadline refused", {{Config()}, {}, Error::Eof(), 2},
       "clear tunnel deadline: deadline refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto seen = std::make_shared<Seen>();
    int dials = 0;
    Client client = ScriptedClient(io, c.script, seen, &dials);
    Result<OpenedTunnel> r = RunCoro(io, client.OpenTunnel(kCookie));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(dials, 1);
    // Holds even when the last step fails, after the configuration was received and parsed. The
    // caller gets no Tunnel in that case, so nobody else could close the connection.
    EXPECT_TRUE(seen->closed);
  }
}

// The simulator with a session cookie already issued.
struct SimFixture {
  explicit SimFixture(sim::TunnelOptions tunnel) {
    sim::SimOptions options;
    options.tunnel = std::move(tunnel);
    gw = kestrel::testing::StartSim(io, std::move(options));
    // Puts the cookie straight into the gateway's list, so the tunnel tests need no login first.
    gw->state().issuedCookies.insert(kCookie);
    client.Address = kestrel::testing::SimAddress(*gw);
    client.InsecureSkipVerify = true;
    client.Timeout = 5s;
  }
  Result<OpenedTunnel> Open(const std::string& cookie = kCookie) {
    return RunCoro(io, client.OpenTunnel(cookie));
  }
  // Members are destroyed in reverse order, so the client and the simulator go before the
  // io_context they work on. Keep `io` first; the constructor body also relies on it.
  asio::io_context io;
  std::unique_ptr<sim::GatewaySim> gw;
  Client client;
};

TEST(OpenTunnelSimTest, OpensATunnelWithTheConfiguredParameters) {
  sim::TunnelOptions t;
  t.vpnIP = {10, 20, 30, 40};
  t.vpnMask = {255, 255, 254, 0};
  t.dns2 = {0, 0, 0, 0};
  t.routes = {{{10, 1, 2, 3}, {255, 255, 0, 0}}, {{192, 168, 7, 9}, {255, 255, 255, 255}}};
  t.name = "lab";
  SimFixture f(t);
  Result<OpenedTunnel> r = f.Open();
  ASSERT_TRUE(r.ok()) << r.error().message();
  const TunnelConfig& c = r->config;
  EXPECT_EQ(c.VirtualIP.ToString(), "10.20.30.40");
  EXPECT_EQ(c.PrefixLen, 23);
  EXPECT_EQ(c.Gateway.ToString(), "198.18.0.1");
  ASSERT_EQ(c.DNS.size(), 2u);
  EXPECT_EQ(c.DNS[0].ToString(), "198.18.0.53");
  EXPECT_EQ(c.DNS[1].ToString(), "0.0.0.0");
  ASSERT_EQ(c.Routes.size(), 2u);
  EXPECT_EQ(c.Routes[0].ToString(), "10.1.0.0/16");
  EXPECT_EQ(c.Routes[1].ToString(), "192.168.7.9/32");
  EXPECT_EQ(c.Name, "lab");
  EXPECT_EQ(c.Raw.size(), 543u);
  ASSERT_EQ(f.gw->state().tunnelRequests.size(), 1u);
  EXPECT_EQ(f.gw->state().tunnelRequests[0],
            Cat({{1, 1, 0, 0}, Bytes(kCookie.begin(), kCookie.end())}));
}

TEST(OpenTunnelSimTest, NoDeadlineRemainsOnTheTunnel) {
  SimFixture f({});
  f.client.Timeout = 200ms;
  Result<OpenedTunnel> r = f.Open();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->config.Raw.size(), 28u);
  // Well past the bootstrap time limit, a read is still waiting.
  auto read = RunCoro(f.io, kestrel::testing::WithTimeout(r->tunnel->ReadPacket(), 600ms));
  // An empty optional means that the 600 ms ran out with the read still pending. A bootstrap
  // deadline left in place would have ended the read after about 200 ms and given a value here.
  EXPECT_FALSE(read.has_value()) << (read->ok() ? "packet" : read->error().message());
}

TEST(OpenTunnelSimTest, GatewayMisbehaviour) {
  // Builds default options and lets the lambda change them, so a row shows just its deviation.
  const auto with = [](auto set) {
    sim::TunnelOptions t;
    set(t);
    return t;
  };
  const struct {
    const char* name;
    sim::TunnelOptions tunnel;
    std::string error;
  } cases[] = {
      {"wrong type", with([](auto& t) { t.configType = 0x0200; }),
       "unexpected tunnel config type 0x0200"},
      {"declared length too short", with([](auto& t) { t.declaredLength = 23; }),
       "tunnel config payload too short: 23"},
      {"declared length beyond what is sent", with([](auto& t) {
         // The default payload is 24 bytes, so 16 of the declared 40 are missing. The gateway has
         // to close right after sending, or the client would wait for them until its time limit
         // and report a timeout instead.
         t.declaredLength = 40;
         t.closeAfterFrames = 0;
       }),
       "read tunnel config payload: unexpected EOF"},
      {"declared length hides the route table", with([](auto& t) {
         t.routes = {{{10, 0, 0, 0}, {255, 0, 0, 0}}};
         // The payload still says that there is one route, but the declared 24 bytes end before
         // the route entry. The parser must trust the declared length and report the mismatch.
         t.declaredLength = 24;
       }),
       "route table truncated: count=1 payload=24"},
      {"mask with a hole", with([](auto& t) { t.vpnMask = {255, 255, 0, 255}; }),
       "invalid IPv4 mask 255.255.0.255"},
      {"route mask with a hole", with([](auto& t) {
         // The first route is valid, so the expected "route 1" shows that routes are counted from
         // 0.
         t.routes = {{{10, 0, 0, 0}, {255, 0, 0, 0}}, {{10, 0, 0, 0}, {255, 0, 0, 255}}};
       }),
       "route 1 has invalid mask 255.0.0.255"},
      {"close instead of an answer", with([](auto& t) { t.closeBeforeAnswer = true; }),
       "read tunnel config header: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture f(c.tunnel);
    Result<OpenedTunnel> r = f.Open();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The refusal arrives as a plain close without an answer, so it looks like any early end of the
// stream. The expected message is not the length error, so the cookie given here has to pass the
// length check.
TEST(OpenTunnelSimTest, RefusesACookieThePortalDidNotIssue) {
  SimFixture f({});
  Result<OpenedTunnel> r = f.Open("ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read tunnel config header: EOF");
}

TEST(OpenTunnelSimTest, SilentGatewayFailsAfterTheTimeout) {
  sim::TunnelOptions t;
  t.silent = true;
  SimFixture f(t);
  f.client.Timeout = 300ms;
  const Clock::time_point start = Clock::now();
  Result<OpenedTunnel> r = f.Open();
  const auto took = Clock::now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "read tunnel config header: i/o timeout");
  EXPECT_TRUE(r.error().Is(ErrorKind::kTimeout));
  // The lower bound shows that the client really waited for its limit and did not fail early for
  // another reason.
  EXPECT_GE(took, 300ms);
}

// In these cases the configuration itself is good, so opening must succeed and the fault must
// surface in the first ReadPacket. An end of the stream between frames is reported as a bare
// "EOF", without the name of a bootstrap step.
TEST(OpenTunnelSimTest, BadFramesAndEarlyCloseAfterTheConfiguration) {
  const auto with = [](auto set) {
    sim::TunnelOptions t;
    set(t);
    return t;
  };
  const struct {
    const char* name;
    sim::TunnelOptions tunnel;
    std::string error;
  } cases[] = {
      {"zero-length frame", with([](auto& t) { t.badFrame = sim::BadFrame::kZeroLength; }),
       "zero-length tunnel frame"},
      {"request-type frame", with([](auto& t) { t.badFrame = sim::BadFrame::kRequestType; }),
       "unsupported tunnel frame type 0x0101"},
      {"close right after the configuration", with([](auto& t) { t.closeAfterFrames = 0; }),
       "EOF"},
      {"close after a frame", with([](auto& t) {
         // The bad frame is sent before the close, so the client must report the frame and not the
         // end of the stream.
         t.badFrame = sim::BadFrame::kZeroLength;
         t.closeAfterFrames = 1;
       }),
       "zero-length tunnel frame"},
      {"close after a time", with([](auto& t) { t.closeAfter = 100ms; }), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimFixture f(c.tunnel);
    Result<OpenedTunnel> r = f.Open();
    ASSERT_TRUE(r.ok()) << r.error().message();
    Result<Bytes> first = RunCoro(f.io, r->tunnel->ReadPacket());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().message(), c.error);
  }
}

}  // namespace
}  // namespace kestrel::sslvpn
