// The far side of the tunnel for netstack tests: a Conn that the Tunnel
// reads frames from and writes frames to, a small TCP server peer that
// answers the stack's segments, and a fixture that wires them to a Netstack.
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
#include <vector>

#include "base/asio.h"
#include "base/conn.h"
#include "base/context.h"
#include "netstack/netstack.h"
#include "sslvpn/tunnel.h"
#include "test_util/ipv4_packets.h"

namespace kestrel::netstack::testing {

// The shared raw-packet builder, under the names these tests use.
using kestrel::testing::BuildTcp;
using kestrel::testing::BuildUdp;
using kestrel::testing::Ip;
using kestrel::testing::kAck;
using kestrel::testing::kFin;
using kestrel::testing::kPsh;
using kestrel::testing::kRst;
using kestrel::testing::kSyn;
using kestrel::testing::ParseTcp;
using kestrel::testing::ParseUdp;
using kestrel::testing::TcpSegment;
using kestrel::testing::UdpDatagram;

/// The tunnel's connection as the gateway sees it: bytes fed by the test are
/// what the Tunnel reads; what the Tunnel writes is collected.
class WireConn final : public Conn {
 public:
  explicit WireConn(const asio::any_io_executor& ex)
      : wake_(ex, asio::steady_timer::time_point::max()) {}

  void Feed(std::span<const uint8_t> bytes) {
    inbound_.insert(inbound_.end(), bytes.begin(), bytes.end());
    wake_.cancel();
  }
  /// Reads fail with `err` once the fed bytes are used up.
  void End(Error err) {
    end_ = std::move(err);
    wake_.cancel();
  }
  /// Writes fail with this error when it is set.
  Error write_error;
  /// Everything the Tunnel wrote, not yet taken by TakeFrames.
  std::vector<uint8_t> written;

  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    for (;;) {
      if (closed_) co_return Error::Closed();
      if (!inbound_.empty()) {
        size_t n = std::min(buf.size(), inbound_.size());
        std::copy_n(inbound_.begin(), n, static_cast<uint8_t*>(buf.data()));
        inbound_.erase(inbound_.begin(), inbound_.begin() + std::ptrdiff_t(n));
        co_return n;
      }
      if (end_) co_return end_;
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(use_tuple);
    }
  }
  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    if (closed_) co_return Error::Closed();
    if (write_error) co_return write_error;
    auto* p = static_cast<const uint8_t*>(buf.data());
    written.insert(written.end(), p, p + buf.size());
    co_return buf.size();
  }
  void Close() override {
    closed_ = true;
    wake_.cancel();
  }
  asio::ip::tcp::endpoint LocalEndpoint() const override { return {}; }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return {}; }

 private:
  asio::steady_timer wake_;
  std::deque<uint8_t> inbound_;
  Error end_;
  bool closed_ = false;
};

/// A packet frame of the tunnel: type 0x0000, 16-bit length, packet.
inline std::vector<uint8_t> Frame(std::span<const uint8_t> packet) {
  std::vector<uint8_t> f{0, 0, uint8_t(packet.size() >> 8), uint8_t(packet.size())};
  f.insert(f.end(), packet.begin(), packet.end());
  return f;
}

/// A TCP server at addr:port that plays the other end of one connection:
/// it answers a SYN (or refuses it), acknowledges data in order at once, and
/// sends data, FIN or RST when the test says so.
struct PeerServer {
  uint32_t addr = Ip(10, 0, 0, 1);
  uint16_t port = 80;
  bool refuse = false;  // answer the SYN with RST
  bool silent = false;  // ignore everything

  uint32_t client_addr = 0;
  uint16_t client_port = 0;
  uint32_t snd_nxt = 7000;
  uint32_t rcv_nxt = 0;
  bool established = false;
  bool got_fin = false;
  bool got_rst = false;
  std::string received;
  std::vector<TcpSegment> seen;  // every segment addressed to us

  /// The answers to one segment from the stack.
  std::vector<std::vector<uint8_t>> OnSegment(const TcpSegment& s) {
    seen.push_back(s);
    if (silent) return {};
    if (s.flags & kRst) {
      got_rst = true;
      return {};
    }
    if (s.flags & kSyn) {
      client_addr = s.src;
      client_port = s.sport;
      rcv_nxt = s.seq + 1;
      if (refuse) return {Segment(kRst | kAck, 0)};
      established = true;
      std::vector<uint8_t> synack = Segment(kSyn | kAck, snd_nxt);
      snd_nxt += 1;
      return {synack};
    }
    bool ack = false;
    if (!s.payload.empty() && s.seq == rcv_nxt) {
      received.append(s.payload.begin(), s.payload.end());
      rcv_nxt += uint32_t(s.payload.size());
      ack = true;
    }
    if (s.flags & kFin) {
      rcv_nxt += 1;
      got_fin = true;
      ack = true;
    }
    if (ack) return {Segment(kAck, snd_nxt)};
    return {};
  }

  std::vector<uint8_t> Data(std::string_view data) {
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
    auto p = Segment(kPsh | kAck, snd_nxt, bytes);
    snd_nxt += uint32_t(data.size());
    return p;
  }
  std::vector<uint8_t> Fin() {
    auto p = Segment(kFin | kAck, snd_nxt);
    snd_nxt += 1;
    return p;
  }
  std::vector<uint8_t> Rst() { return Segment(kRst | kAck, snd_nxt); }

  std::vector<uint8_t> Segment(uint8_t flags, uint32_t seq, std::span<const uint8_t> data = {}) {
    return BuildTcp(addr, port, client_addr, client_port, seq, rcv_nxt, flags, data);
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

inline sslvpn::TunnelConfig TestConfig(int prefix = 32) {
  sslvpn::TunnelConfig c;
  c.VirtualIP = IPAddr::V4(kVirtualIP);
  c.PrefixLen = prefix;
  return c;
}

/// A Netstack on 10.1.2.3/32 with a pump to a WireConn-backed Tunnel.
class NetstackFixture : public ::testing::Test {
 public:  // the test bodies and their case tables reach in
  void SetUp() override {
    auto ns = Netstack::New(io_, TestConfig());
    ASSERT_TRUE(ns.ok()) << ns.error().message();
    ns_ = std::move(ns).value();
  }

  void TearDown() override {
    ctx_.Cancel();
    if (tunnel_) tunnel_->Close();
    if (ns_) ns_->Close();
    // Let the pump's tasks see the closed tunnel before it is destroyed.
    io_.restart();
    io_.run_for(std::chrono::milliseconds(200));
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
    auto wire = std::make_unique<WireConn>(io_.get_executor());
    wire_ = wire.get();
    tunnel_ = std::make_unique<sslvpn::Tunnel>(std::move(wire));
    pump_ = Spawn(ns_->RunPacketPump(ctx_, *tunnel_));
  }

  /// The packets that the Tunnel has written so far.
  std::vector<std::vector<uint8_t>> TakeSent() {
    std::vector<std::vector<uint8_t>> out;
    auto& w = wire_->written;
    size_t at = 0;
    while (w.size() - at >= 4) {
      size_t len = size_t(w[at + 2]) << 8 | w[at + 3];
      if (w.size() - at - 4 < len) break;
      out.emplace_back(w.begin() + std::ptrdiff_t(at + 4), w.begin() + std::ptrdiff_t(at + 4 + len));
      at += 4 + len;
    }
    w.erase(w.begin(), w.begin() + std::ptrdiff_t(at));
    return out;
  }

  /// Runs until the stack has sent at least one packet, and returns them.
  std::vector<std::vector<uint8_t>> WaitSent() {
    std::vector<std::vector<uint8_t>> got;
    RunUntil([&] {
      got = TakeSent();
      return !got.empty();
    });
    return got;
  }

  void Inject(std::span<const uint8_t> packet) { wire_->Feed(Frame(packet)); }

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
  std::unique_ptr<Netstack> ns_;
  WireConn* wire_ = nullptr;
  std::unique_ptr<sslvpn::Tunnel> tunnel_;
  std::optional<Task<Error>> pump_;
};

}  // namespace kestrel::netstack::testing
