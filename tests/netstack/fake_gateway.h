// The far side of the packet link for netstack tests: an in-memory link
// that the stack reads packets from and writes packets to, a small TCP server
// peer that answers the stack's segments, and a fixture that wires them to a
// Netstack.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/packet_link.h"
#include "netstack/netstack.h"
#include "test_util/ipv4_packets.h"

#include "tcp_cc.h"

namespace kestrel::netstack::testing {

// The shared raw-packet builder, under its own names.
using namespace kestrel::testing;  // NOLINT

/// A packet link in memory: packets fed by the test are what the stack
/// reads; what the stack writes is collected.
class MemoryPacketLink final : public PacketLink {
 public:
  explicit MemoryPacketLink(const asio::any_io_executor& ex)
      : wake_(ex, asio::steady_timer::time_point::max()) {}

  void Feed(std::span<const uint8_t> packet) {
    inbound_.emplace_back(packet.begin(), packet.end());
    wake_.cancel();
  }
  /// Reads fail with `err` once the fed packets are used up.
  void End(Error err) {
    end_ = std::move(err);
    wake_.cancel();
  }
  /// Writes fail with this error when it is set.
  Error writeError;
  /// Every packet the stack wrote, not yet taken by the test.
  std::vector<std::vector<uint8_t>> written;
  bool closed() const { return closed_; }

  awaitable<Result<std::span<const uint8_t>>> ReadPacketView() override {
    for (;;) {
      if (closed_) co_return Error::Closed();
      if (!inbound_.empty()) {
        current_ = std::move(inbound_.front());
        inbound_.pop_front();
        co_return std::span<const uint8_t>(current_);
      }
      if (end_) co_return end_;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(kUseTuple);
    }
  }
  awaitable<Error> WritePackets(std::span<const std::span<const uint8_t>> packets) override {
    if (closed_) co_return Error::Closed();
    if (writeError) co_return writeError;
    for (auto p : packets) written.emplace_back(p.begin(), p.end());
    co_return Error();
  }
  Error Close() override {
    closed_ = true;
    wake_.cancel();
    return Error();
  }

 private:
  asio::steady_timer wake_;
  std::deque<std::vector<uint8_t>> inbound_;
  std::vector<uint8_t> current_;
  Error end_;
  bool closed_ = false;
};

/// A TCP server at addr:port that plays the other end of one connection:
/// it answers a SYN (or refuses it), acknowledges data in order at once, and
/// sends data, FIN or RST when the test says so.
struct PeerServer {
  uint32_t addr = Ip(10, 0, 0, 1);
  uint16_t port = 80;
  bool refuse = false;  // answer the SYN with RST
  bool silent = false;  // ignore everything
  uint16_t window = 65535;  // advertised in every segment; at 0 no data is taken
  std::vector<uint8_t> synOptions;  // after the SYN-ACK's MSS, a multiple of 4 bytes

  uint32_t clientAddr = 0;
  uint16_t clientPort = 0;
  uint32_t sndNxt = 7000;
  uint32_t rcvNxt = 0;
  bool established = false;
  bool gotFin = false;
  bool gotRst = false;
  std::string received;
  std::vector<TcpSegment> seen;  // every segment addressed to us

  /// The answers to one segment from the stack.
  std::vector<std::vector<uint8_t>> OnSegment(const TcpSegment& s) {
    seen.push_back(s);
    if (silent) return {};
    if (s.flags & kRst) {
      gotRst = true;
      return {};
    }
    if (s.flags & kSyn) {
      clientAddr = s.src;
      clientPort = s.sport;
      rcvNxt = s.seq + 1;
      if (refuse) return {Segment(kRst | kAck, 0)};
      established = true;
      std::vector<uint8_t> synack = BuildTcp(addr, port, clientAddr, clientPort, sndNxt, rcvNxt,
                                             kSyn | kAck, {}, window, synOptions);
      sndNxt += 1;
      return {synack};
    }
    bool ack = false;
    if (!s.payload.empty() && window == 0) {
      ack = true;  // a probe of the closed window: answer that it stays closed
    } else if (!s.payload.empty() && s.seq == rcvNxt) {
      received.append(s.payload.begin(), s.payload.end());
      rcvNxt += uint32_t(s.payload.size());
      ack = true;
    }
    if (s.flags & kFin) {
      rcvNxt += 1;
      gotFin = true;
      ack = true;
    }
    if (ack) return {Segment(kAck, sndNxt)};
    return {};
  }

  std::vector<uint8_t> Data(std::string_view data) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    auto p = Segment(kPsh | kAck, sndNxt, bytes);
    sndNxt += uint32_t(data.size());
    return p;
  }
  std::vector<uint8_t> Fin() {
    auto p = Segment(kFin | kAck, sndNxt);
    sndNxt += 1;
    return p;
  }
  std::vector<uint8_t> Rst() { return Segment(kRst | kAck, sndNxt); }

  std::vector<uint8_t> Segment(uint8_t flags, uint32_t seq, std::span<const uint8_t> data = {}) {
    return BuildTcp(addr, port, clientAddr, clientPort, seq, rcvNxt, flags, data, window);
  }
};

/// A coroutine running on an io_context whose result is collected when it ends.
template <class T>
struct Task {
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::optional<T> value;
  };
  std::shared_ptr<State> st = std::make_shared<State>();
  bool done() const { return st->done; }
  T get() {
    if (st->error) std::rethrow_exception(st->error);
    return std::move(*st->value);
  }
};

template <class T>
awaitable<void> CollectTask(awaitable<T> coro, std::shared_ptr<typename Task<T>::State> st) {
  st->value.emplace(co_await std::move(coro));
}

template <class T>
Task<T> SpawnTask(asio::io_context& io, awaitable<T> coro) {
  Task<T> t;
  auto st = t.st;
  asio::co_spawn(io, CollectTask<T>(std::move(coro), st), [st](std::exception_ptr e) {
    st->error = e;
    st->done = true;
  });
  return t;
}

constexpr uint32_t kVirtualIP = Ip(10, 1, 2, 3);

inline StackConfig TestConfig(int prefix = 32) {
  StackConfig c;
  c.address = IPAddr::V4(kVirtualIP);
  c.prefixLen = prefix;
  return c;
}

/// A Netstack on 10.1.2.3/32 with a pump to a MemoryPacketLink.
class NetstackFixture : public ::testing::Test {
 public:  // the test bodies and their case tables reach in
  void SetUp() override {
    auto ns = Netstack::New(io_, config_);
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(ns).value();
  }

  void TearDown() override {
    ctx_.Cancel();
    if (ns_) ns_->Close();
    // The pump closes the link and ends once both of its tasks have.
    if (pump_) {
      EXPECT_TRUE(RunUntil([&] { return pump_->done(); }));
    }
    pump_.reset();
    link_.reset();
  }

  template <class T>
  Task<T> Spawn(awaitable<T> coro) {
    return SpawnTask(io_, std::move(coro));
  }

  /// Runs io_ until `done()` holds; fails the test after `limit`.
  template <class Pred>
  bool RunUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io_.restart();
      io_.run_one_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  void RunFor(std::chrono::milliseconds d) {
    io_.restart();
    io_.run_for(d);
  }

  template <class T>
  T Await(awaitable<T> coro, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto t = Spawn(std::move(coro));
    if (!RunUntil([&] { return t.done(); }, limit)) {
      throw std::runtime_error("coroutine did not finish in time");
    }
    return t.get();
  }

  void StartPump() {
    link_ = std::make_unique<MemoryPacketLink>(io_.get_executor());
    pump_ = Spawn(ns_->RunPacketPump(ctx_, *link_));
  }

  /// The packets that the stack has written to the link so far.
  std::vector<std::vector<uint8_t>> TakeSent() { return std::exchange(link_->written, {}); }

  /// Runs until the stack has sent at least one packet, and returns them.
  std::vector<std::vector<uint8_t>> WaitSent() {
    std::vector<std::vector<uint8_t>> got;
    RunUntil([&] {
      got = TakeSent();
      return !got.empty();
    });
    return got;
  }

  void Inject(std::span<const uint8_t> packet) { link_->Feed(packet); }

  /// Plays `peer` against the stack until nothing moves for a while.
  void Exchange(PeerServer& peer, std::chrono::milliseconds quiet = std::chrono::milliseconds(30)) {
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < quiet) {
      if (Step(peer)) last = std::chrono::steady_clock::now();
    }
  }
  /// Plays `peer` against the stack until `done()`; false after `limit`.
  template <class Pred>
  bool ExchangeUntil(PeerServer& peer, Pred done,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      Step(peer);
    }
    return true;
  }
  /// Runs ready work, then answers what the stack sent; true if it sent any.
  bool Step(PeerServer& peer) {
    io_.restart();
    io_.run_one_for(std::chrono::milliseconds(2));
    io_.poll();
    auto sent = TakeSent();
    for (auto& p : sent) {
      auto s = ParseTcp(p);
      if (!s || s->dst != peer.addr || s->dport != peer.port) continue;
      for (auto& reply : peer.OnSegment(*s)) Inject(reply);
    }
    return !sent.empty();
  }

  /// Dials `peer` through the stack and completes the handshake.
  std::unique_ptr<Conn> Connect(PeerServer& peer) {
    auto dial = Spawn(ns_->DialContext(ctx_, "tcp", JoinHostPort(IPAddr::V4(peer.addr).ToString(),
                                                                 std::to_string(peer.port))));
    if (!ExchangeUntil(peer, [&] { return dial.done(); }, std::chrono::seconds(5))) return nullptr;
    auto conn = dial.get();
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().message();
      return nullptr;
    }
    return std::move(conn).value();
  }

  asio::io_context io_;
  Context ctx_ = Context::Background();
  StackConfig config_ = TestConfig();  ///< what SetUp builds the stack with
  std::unique_ptr<Netstack> ns_;
  std::unique_ptr<MemoryPacketLink> link_;
  std::optional<Task<Error>> pump_;
};

/// A NetstackFixture whose TCP sender runs on the test's own clock: the
/// sender's timers (pacing, loss detection, the probe) move only when the
/// test calls Advance, so a script of ACKs means the same on a slow machine.
class ClockedNetstackFixture : public NetstackFixture {
 public:
  void SetUp() override {
    NetstackFixture::SetUp();
    StartPump();
    tcp_cc_set_test_clock(now_);
  }
  void TearDown() override {
    NetstackFixture::TearDown();
    tcp_cc_set_test_clock(0);
  }

  /// Moves the sender's clock forward by `us` microseconds.
  void Advance(uint64_t us) {
    now_ += us;
    tcp_cc_set_test_clock(now_);
  }

  /// Runs what is ready without waiting for real time to pass.
  void Settle() {
    for (int idle = 0; idle < 3;) {
      io_.restart();
      idle = io_.poll() == 0 ? idle + 1 : 0;
    }
  }

  uint64_t now_ = 1'000'000'000;
};

}  // namespace kestrel::netstack::testing
