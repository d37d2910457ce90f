// End to end through the real gateway simulator (a separate process on
// loopback): log in, open the tunnel, run the Netstack on it and move bulk
// data through the simulator's echo service in both directions at once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "fake_gateway.h"
#include "sslvpn/client.h"
#include "sslvpn/tunnel.h"
#include "test_util/sim_process.h"

namespace kestrel::netstack {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

#ifdef KESTREL_SANITIZED
constexpr size_t kTransfer = 8 * 1024 * 1024;  // sanitizers slow every byte down
#else
constexpr size_t kTransfer = 100 * 1024 * 1024;
#endif

// The byte at offset i of the stream: varied enough to expose reordering,
// duplication and loss.
uint8_t PatternByte(size_t i) { return uint8_t(i * 131 + (i >> 13)); }

awaitable<Error> SendPattern(Conn& conn, size_t total) {
  std::vector<uint8_t> buf(64 * 1024);
  for (size_t sent = 0; sent < total;) {
    size_t n = std::min(buf.size(), total - sent);
    for (size_t i = 0; i < n; i++) buf[i] = PatternByte(sent + i);
    if (Error err = co_await WriteAll(conn, asio::buffer(buf.data(), n))) co_return err;
    sent += n;
  }
  co_return conn.CloseWrite();
}

// Reads until EOF; the error text names the first wrong offset, if any.
awaitable<Result<size_t>> ReceivePattern(Conn& conn) {
  std::vector<uint8_t> buf(64 * 1024);
  size_t got = 0;
  for (;;) {
    auto r = co_await conn.ReadSome(asio::buffer(buf));
    if (!r.ok()) {
      if (r.error().kind() == ErrorKind::kEof) co_return got;
      co_return r.error();
    }
    for (size_t i = 0; i < *r; i++) {
      if (buf[i] != PatternByte(got + i)) {
        co_return Error("wrong byte at offset " + std::to_string(got + i));
      }
    }
    got += *r;
  }
}

TEST(SimTransferTest, EchoCarriesBulkDataBothWaysIntact) {
  auto sim = kestrel::testing::SimProcess::Start(KESTREL_GATEWAY_SIM);
  ASSERT_TRUE(sim);
  asio::io_context io;
  sslvpn::Client client;
  client.Address = sim->address;
  client.ServerName = "gateway.test";
  client.InsecureSkipVerify = true;
  client.Timeout = 10s;
  Context ctx = Context::Background();

  auto cookie = SpawnTask(io, client.Login(ctx, kestrel::testing::kSimUser,
                                           kestrel::testing::kSimPassword));
  auto run = [&](auto& task, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task.done() && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(10ms);
    }
    return task.done();
  };
  ASSERT_TRUE(run(cookie, 20s));
  auto login = cookie.get();
  ASSERT_TRUE(login.ok()) << login.error().message();
  auto opening = SpawnTask(io, client.OpenTunnel(*login));
  ASSERT_TRUE(run(opening, 20s));
  auto opened = opening.get();
  ASSERT_TRUE(opened.ok()) << opened.error().message();

  const sslvpn::TunnelConfig& tc = opened->config;
  auto ns = Netstack::New(io, StackConfig{tc.VirtualIP, tc.PrefixLen, tc.DNS});
  ASSERT_TRUE(ns.ok()) << ns.error().message();
  auto pump = SpawnTask(io, (*ns)->RunPacketPump(ctx, *opened->tunnel));
  auto dial = SpawnTask(io, (*ns)->DialContext(ctx, "tcp", "198.18.0.10:7"));
  ASSERT_TRUE(run(dial, 20s));
  auto conn = dial.get();
  ASSERT_TRUE(conn.ok()) << conn.error().message();

  auto start = std::chrono::steady_clock::now();
  auto sender = SpawnTask(io, SendPattern(**conn, kTransfer));
  auto receiver = SpawnTask(io, ReceivePattern(**conn));
  ASSERT_TRUE(run(receiver, 100s));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(sender.done());
  EXPECT_FALSE(sender.get());
  auto received = receiver.get();
  ASSERT_TRUE(received.ok()) << received.error().message();
  EXPECT_EQ(*received, kTransfer);
  std::printf("echoed %zu MiB each way in %.2f s\n", kTransfer >> 20, seconds);

  (*conn)->Close();
  ctx.Cancel();
  opened->tunnel->Close();
  (*ns)->Close();
  ASSERT_TRUE(run(pump, 5s));
  EXPECT_FALSE(pump.get());
  io.restart();
  io.run_for(100ms);
}

}  // namespace
}  // namespace kestrel::netstack
