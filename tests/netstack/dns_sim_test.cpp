// End to end through the real gateway simulator (a separate process on
// loopback): names are resolved by its DNS server through the tunnel, over
// UDP and, when the simulator truncates every UDP answer, over TCP, and the
// resolved address then serves HTTP.
#include <gtest/gtest.h>

#include <chrono>

#include "netstack/netstack.h"
#include "sslvpn/client.h"
#include "sslvpn/tunnel.h"
#include "test_util/run_coro.h"
#include "test_util/sim_process.h"

namespace kestrel::netstack {
namespace {

using namespace std::chrono_literals;

// Dials the address through the stack, sends one fixed request and collects the raw reply, status
// line and headers included. There is no length parsing: the request asks for "Connection: close",
// so end of stream marks the end of the response. Any other read error is returned and the bytes
// gathered so far are dropped.
awaitable<Result<std::string>> HttpGet(Netstack& ns, Context ctx, std::string address) {
  auto conn = co_await ns.DialContext(ctx, "tcp", address);
  if (!conn.ok()) co_return conn.error();
  std::string request = "GET / HTTP/1.1\r\nHost: intranet.example\r\nConnection: close\r\n\r\n";
  if (Error err = co_await WriteAll(**conn, asio::buffer(request))) co_return err;
  std::string response;
  std::array<char, 4096> buf;
  for (;;) {
    auto n = co_await (*conn)->ReadSome(asio::buffer(buf));
    if (!n.ok()) {
      if (n.error().kind() == ErrorKind::kEof) break;
      co_return n.error();
    }
    response.append(buf.data(), *n);
  }
  (*conn)->Close();
  co_return response;
}

TEST(DnsSimTest, ResolvesThroughTheTunnel) {
  // Each pass builds its own simulator, client and stack, so nothing carries over between the two
  // modes. A failed ASSERT leaves the whole test, so a fatal failure in the first pass also skips
  // the truncated one.
  for (bool truncate : {false, true}) {
    SCOPED_TRACE(truncate ? "UDP answers truncated" : "UDP answers");
    std::vector<std::string> args = {"-dns-name", "nodata.example="};
    if (truncate) args.push_back("-dns-truncate");
    auto sim = kestrel::testing::SimProcess::Start(KESTREL_GATEWAY_SIM, args);
    ASSERT_TRUE(sim);

    asio::io_context io;
    sslvpn::Client client;
    client.Address = sim->address;
    client.ServerName = "gateway.test";
    client.InsecureSkipVerify = true;
    client.Timeout = 10s;
    Context ctx = Context::Background();
    auto login = kestrel::testing::RunCoro(
        io, client.Login(ctx, kestrel::testing::kSimUser, kestrel::testing::kSimPassword), 20s);
    ASSERT_TRUE(login.ok()) << login.error().message();
    auto opened = kestrel::testing::RunCoro(io, client.OpenTunnel(*login), 20s);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    const sslvpn::TunnelConfig& tc = opened->config;
    // Address, prefix and DNS settings come from the tunnel's own configuration, which is what
    // directs the lookups below into the tunnel.
    auto ns = Netstack::New(io, StackConfig{tc.VirtualIP, tc.PrefixLen, tc.DNS});
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    // The pump must be running before the first lookup, as it carries packets between stack and
    // tunnel. It uses both by reference, so they have to outlive it.
    kestrel::testing::Spawned<Error> pump(io, (*ns)->RunPacketPump(ctx, *opened->tunnel));

    const struct {
      std::string host;
      std::string result;
    } cases[] = {
        {"intranet.example", "198.18.0.10"},
        {"WWW.intranet.example.", "198.18.0.10"},
        {"multi.intranet.example", "198.18.0.11"},
        {"nowhere.intranet.example", "lookup nowhere.intranet.example: no such host"},
        {"nodata.example", "\"nodata.example\" has no IPv4 address"},
    };
    for (const auto& c : cases) {
      auto r = kestrel::testing::RunCoro(io, (*ns)->LookupIPv4(ctx, c.host), 20s);
      // One comparison covers both outcomes: the address as text on success, the exact error
      // message on failure. An unknown name and a name without an address must therefore give
      // different messages.
      EXPECT_EQ(r.ok() ? r->ToString() : r.error().message(), c.result) << c.host;
    }

    // The first address of several answers the connection.
    auto addr = kestrel::testing::RunCoro(io, (*ns)->LookupIPv4(ctx, "multi.intranet.example"));
    ASSERT_TRUE(addr.ok());
    auto page = kestrel::testing::RunCoro(io, HttpGet(**ns, ctx, addr->ToString() + ":80"), 20s);
    ASSERT_TRUE(page.ok()) << page.error().message();
    EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK\r\n")) << *page;
    EXPECT_NE(page->find("hello from the private network"), std::string::npos);

    ctx.Cancel();
    opened->tunnel->Close();
    (*ns)->Close();
    // The pump can finish only while io runs, so the loop is driven here until its result is ready
    // to collect. An Error that tests false means the shutdown was not reported as a failure.
    ASSERT_TRUE(kestrel::testing::RunUntil(io, [&] { return pump.ready(); }, 5s));
    EXPECT_FALSE(pump.get());
  }
}

}  // namespace
}  // namespace kestrel::netstack
