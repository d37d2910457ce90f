// End to end through the real gateway simulator (a separate process on
// loopback): log in, open the tunnel, run the Netstack on it and move bulk
// data through the simulator's services.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "fake_gateway.h"
#include "gateway_sim/private_network/pattern.h"
#include "netstack/memory_budget.h"
#include "sslvpn/client.h"
#include "sslvpn/tunnel.h"
#include "test_util/sim_process.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/priv/tcp_priv.h"
#include "netstack/bbr_cc.h"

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

// A Netstack on a tunnel to a simulator process of the test's own.
class SimTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_ = kestrel::testing::SimProcess::Start(KESTREL_GATEWAY_SIM, simArgs_);
    ASSERT_TRUE(sim_);
    sslvpn::Client client;
    client.Address = sim_->address;
    client.ServerName = "gateway.test";
    client.InsecureSkipVerify = true;
    client.Timeout = 10s;
    auto cookie = SpawnTask(io_, client.Login(ctx_, kestrel::testing::kSimUser,
                                              kestrel::testing::kSimPassword));
    ASSERT_TRUE(Run(cookie, 20s));
    auto login = cookie.get();
    ASSERT_TRUE(login.ok()) << login.error().message();
    auto opening = SpawnTask(io_, client.OpenTunnel(*login));
    ASSERT_TRUE(Run(opening, 20s));
    auto opened = opening.get();
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    tunnel_ = std::move(opened->tunnel);
    const sslvpn::TunnelConfig& tc = opened->config;
    StackConfig config{tc.VirtualIP, tc.PrefixLen, tc.DNS};
    config.congestionControl = congestionControl_;
    auto ns = Netstack::New(io_, config);
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(*ns);
    pump_.emplace(SpawnTask(io_, ns_->RunPacketPump(ctx_, *tunnel_)));
  }

  void TearDown() override {
    if (!pump_) return;
    ctx_.Cancel();
    tunnel_->Close();
    ns_->Close();
    ASSERT_TRUE(Run(*pump_, 5s));
    EXPECT_FALSE(pump_->get());
    io_.restart();
    io_.run_for(100ms);
  }

  template <typename Task>
  bool Run(Task& task, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!task.done() && std::chrono::steady_clock::now() < deadline) {
      io_.restart();
      io_.run_one_for(10ms);
    }
    return task.done();
  }

  std::unique_ptr<Conn> Dial(const std::string& address) {
    auto dial = SpawnTask(io_, ns_->DialContext(ctx_, "tcp", address));
    EXPECT_TRUE(Run(dial, 20s));
    auto conn = dial.get();
    EXPECT_TRUE(conn.ok()) << conn.error().message();
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  // Sends `bytes` of the pattern through the echo on `conn` while reading
  // them back, checks that all came back intact, and returns the seconds.
  double EchoIntact(Conn& conn, size_t bytes) {
    auto start = std::chrono::steady_clock::now();
    auto sender = SpawnTask(io_, SendPattern(conn, bytes));
    auto receiver = SpawnTask(io_, ReceivePattern(conn));
    EXPECT_TRUE(Run(receiver, 100s));
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!receiver.done()) return seconds;
    EXPECT_TRUE(sender.done());
    if (sender.done()) {
      EXPECT_FALSE(sender.get());
    }
    auto received = receiver.get();
    EXPECT_TRUE(received.ok()) << received.error().message();
    if (received.ok()) {
      EXPECT_EQ(*received, bytes);
    }
    return seconds;
  }

  std::vector<std::string> simArgs_;  ///< the simulator's flags beyond the account
  CongestionControl congestionControl_ = CongestionControl::kBbr;
  asio::io_context io_;
  Context ctx_ = Context::Background();
  std::unique_ptr<kestrel::testing::SimProcess> sim_;
  std::shared_ptr<sslvpn::Tunnel> tunnel_;
  std::unique_ptr<Netstack> ns_;
  std::optional<Task<Error>> pump_;
};

TEST_F(SimTransferTest, EchoCarriesBulkDataBothWaysIntact) {
  auto conn = Dial("198.18.0.10:7");
  ASSERT_TRUE(conn);
  double seconds = EchoIntact(*conn, kTransfer);
  std::printf("echoed %zu MiB each way in %.2f s\n", kTransfer >> 20, seconds);
  conn->Close();
}

// The same echo through a tunnel that drops and reorders frames both ways,
// with each controller pinned: what arrives is intact, and the connection
// ran under the controller asked for.
class LossyTransferTest : public SimTransferTest,
                          public ::testing::WithParamInterface<CongestionControl> {
 protected:
  void SetUp() override {
    simArgs_ = {"-delay", "10ms", "-loss", "2", "-reorder", "2"};
    congestionControl_ = GetParam();
    SimTransferTest::SetUp();
  }
};

TEST_P(LossyTransferTest, EchoArrivesIntact) {
  constexpr size_t kLossyTransfer = kTransfer / 50;
  auto conn = Dial("198.18.0.10:7");
  ASSERT_TRUE(conn);
  const tcp_cc_ops* want = GetParam() == CongestionControl::kBbr ? &tcp_cc_bbr : &tcp_cc_newreno;
  int pcbs = 0;
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    EXPECT_EQ(pcb->cc, want) << pcb->cc->name;
    pcbs++;
  }
  EXPECT_EQ(pcbs, 1);
  double seconds = EchoIntact(*conn, kLossyTransfer);
  std::printf("%s: echoed %zu KiB each way through 2 %% loss in %.2f s\n", want->name,
              kLossyTransfer >> 10, seconds);
  conn->Close();
}

INSTANTIATE_TEST_SUITE_P(Controllers, LossyTransferTest,
                         ::testing::Values(CongestionControl::kBbr, CongestionControl::kNewReno),
                         [](const ::testing::TestParamInfo<CongestionControl>& info) {
                           return info.param == CongestionControl::kBbr ? "Bbr" : "NewReno";
                         });

// Reads `bytes` from the simulator's source service, checking each against
// its pattern from `offset` on, which it advances.
awaitable<Error> ReadSource(Conn& conn, uint64_t& offset, size_t bytes) {
  std::vector<uint8_t> buf(64 * 1024);
  for (size_t got = 0; got < bytes;) {
    auto r = co_await conn.ReadSome(asio::buffer(buf.data(), std::min(buf.size(), bytes - got)));
    if (!r.ok()) co_return r.error();
    if (!sim::MatchesPattern(offset, {buf.data(), *r})) {
      co_return Error("wrong data at offset " + std::to_string(offset));
    }
    offset += *r;
    got += *r;
  }
  co_return Error();
}

// Downloads whose readers stop hold no more than the budget between them
// (each may always keep its small starting window), the stack keeps
// carrying other connections, and the stopped ones get every byte once they
// read again.
TEST_F(SimTransferTest, StalledReadersStayInsideTheBudget) {
  MemoryBudget& budget = StackMemoryBudget();
  constexpr uint64_t kLimit = 4 << 20;
  constexpr size_t kFloor = 64 << 10;
  budget.SetLimit(kLimit);
  struct Restore {
    ~Restore() { StackMemoryBudget().SetLimit(kStackMemoryBudget); }
  } restore;

  constexpr size_t kStalled = 6;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<uint64_t> offsets(kStalled, 0);
  for (size_t i = 0; i < kStalled; i++) {
    conns.push_back(Dial("198.18.0.10:19"));
    ASSERT_TRUE(conns.back());
  }
  // Reading fast grows every window until the budget runs out.
  for (size_t i = 0; i < kStalled; i++) {
    auto read = SpawnTask(io_, ReadSource(*conns[i], offsets[i], 4 << 20));
    ASSERT_TRUE(Run(read, 30s));
    ASSERT_FALSE(read.get()) << i;
  }
  // Where the transfer is slow (under the sanitizers) the windows stop
  // growing before they reach the limit: the limit then comes down to what
  // they were given, so that the budget is spent either way.
  budget.SetLimit(std::min(kLimit, budget.used()));
  const uint64_t limit = budget.limit();
  // Nobody reads: the windows fill and close.
  io_.restart();
  io_.run_for(1s);
  uint64_t held = 0;
  for (auto& c : conns) held += c->Available();
  EXPECT_GT(held, limit / 2);
  EXPECT_LE(held, limit + kStalled * kFloor);
  EXPECT_LE(budget.used(), limit + kStalled * 2 * kFloor);
  // The budget is spent: a new connection gets no more than its floor.
  ASSERT_GE(budget.used(), limit - kFloor);

  // Another download still flows, on its floor alone.
  auto other = Dial("198.18.0.10:19");
  ASSERT_TRUE(other);
  uint64_t otherOffset = 0;
  auto flowing = SpawnTask(io_, ReadSource(*other, otherOffset, 8 << 20));
  ASSERT_TRUE(Run(flowing, 30s));
  EXPECT_FALSE(flowing.get());
  other->Close();

  // The stalled ones resume with intact data.
  for (size_t i = 0; i < kStalled; i++) {
    auto read = SpawnTask(io_, ReadSource(*conns[i], offsets[i], 2 << 20));
    ASSERT_TRUE(Run(read, 30s));
    EXPECT_FALSE(read.get()) << i;
    conns[i]->Close();
  }
  EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace kestrel::netstack
