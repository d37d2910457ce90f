// Peers that try to make the stack hold memory or stall: one that never
// opens its window again, and one that floods out-of-order segments. Memory
// stays inside what the connection's window allows, other connections keep
// working, and no byte is lost once the peer behaves. And a lossy path, over
// which the stack's sender must recover without waiting for its timer.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/defer.h"
#include "fake_gateway.h"
#include "netstack/memory_budget.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/priv/tcp_priv.h"
#include "tcp_cc.h"

namespace kestrel::netstack {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;

// What a connection may hold without asking the budget: its first receive
// window and as much unacknowledged send data, each counted with the
// budget's allowance for packet overhead (17/16).
constexpr size_t kFloorCharge = 2 * 65536 * 17 / 16 + 1;

// The stream's byte at `offset`: varied, so that data put in the wrong place shows.
char StreamByte(size_t offset) { return char(offset * 131 + (offset >> 11)); }

std::string StreamBytes(size_t offset, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = StreamByte(offset + i);
  return s;
}

// The stack's pcb of the connection from `peer`.
tcp_pcb* PcbOf(const PeerServer& peer) {
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb != nullptr; pcb = pcb->next) {
    if (pcb->remote_port == peer.port && pcb->local_port == peer.clientPort) return pcb;
  }
  return nullptr;
}

// Reads `n` bytes into `into`.
awaitable<Error> ReadInto(Conn& c, std::string& into, size_t n) {
  std::string buf(65536, '\0');
  while (into.size() < n) {
    auto r = co_await c.ReadSome(asio::buffer(buf.data(), std::min(buf.size(), n - into.size())));
    if (!r.ok()) co_return r.error();
    into.append(buf, 0, *r);
  }
  co_return Error();
}

class HostilePeerTest : public NetstackFixture {
 public:
  void SetUp() override {
    NetstackFixture::SetUp();
    StartPump();
  }

  // A connection from `peer` and the stack's pcb behind it; the pcb is null
  // when the handshake failed.
  struct Opened {
    std::unique_ptr<Conn> conn;
    tcp_pcb* pcb = nullptr;
  };
  Opened Open(PeerServer& peer) {
    Opened o{Connect(peer)};
    if (o.conn) o.pcb = PcbOf(peer);
    return o;
  }

  // Reads `n` bytes while playing `peer`.
  Result<std::string> ReadExactly(Conn& c, size_t n, PeerServer& peer) {
    std::string got;
    auto read = Spawn(ReadInto(c, got, n));
    if (!ExchangeUntil(peer, [&] { return read.done(); }, 5s)) return Error("read timed out");
    if (Error err = read.get()) return err;
    return got;
  }
};

// A peer that closes its window and keeps it closed: the writer waits with
// no more than its floor queued, the stack answers nothing with more memory,
// another connection moves data both ways meanwhile, and once the window
// opens every byte arrives.
TEST_F(HostilePeerTest, ZeroWindowForeverHoldsOnlyTheFloorAndOthersFlow) {
  MemoryBudget& budget = StackMemoryBudget();
  const uint64_t before = budget.used();

  PeerServer stuck;
  auto conn = Connect(stuck);
  ASSERT_TRUE(conn);
  stuck.window = 0;
  Inject(stuck.Segment(kAck, stuck.sndNxt));  // the window closes
  const std::string data = StreamBytes(0, 2 * 1024 * 1024);
  auto write = Spawn(WriteAll(*conn, asio::buffer(data)));
  // lwIP probes the closed window with backing-off timers: give it several.
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) Step(stuck);
  EXPECT_FALSE(write.done());
  EXPECT_TRUE(stuck.received.empty());
  EXPECT_LE(budget.used() - before, kFloorCharge);

  PeerServer other;
  other.port = 81;
  auto conn2 = Connect(other);
  ASSERT_TRUE(conn2);
  const std::string down = StreamBytes(7, 40 * 1400);
  for (size_t i = 0; i < down.size(); i += 1400) Inject(other.Data(down.substr(i, 1400)));
  auto got = ReadExactly(*conn2, down.size(), other);
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_TRUE(*got == down);
  const std::string up = StreamBytes(3, 300 * 1024);
  auto write2 = Spawn(WriteAll(*conn2, asio::buffer(up)));
  ASSERT_TRUE(ExchangeUntil(other, [&] { return write2.done() && other.received.size() == up.size(); }));
  EXPECT_TRUE(other.received == up);
  EXPECT_FALSE(write.done());

  stuck.window = 65535;
  Inject(stuck.Segment(kAck, stuck.sndNxt));  // the window opens again
  ASSERT_TRUE(ExchangeUntil(stuck, [&] { return write.done() && stuck.received.size() == data.size(); }));
  EXPECT_FALSE(write.get());
  EXPECT_TRUE(stuck.received == data);

  conn->Close();
  conn2->Close();
  EXPECT_EQ(budget.used(), before);
}

// A peer that sends thousands of tiny segments around a hole, inside and
// beyond the window: the stack keeps only what the window covers, in a
// bounded number of buffers, and once the hole is filled the reader gets the
// stream intact.
TEST_F(HostilePeerTest, OutOfOrderFloodStaysInsideTheWindow) {
  MemoryBudget& budget = StackMemoryBudget();
  const uint64_t before = budget.used();
  PeerServer peer;
  auto [conn, pcb] = Open(peer);
  ASSERT_NE(pcb, nullptr);
  const size_t window = pcb->rcv_wnd;

  // One-byte segments at every other offset after a one-byte hole, reaching
  // twice the window, each carrying the stream's byte at its place.
  const uint32_t start = peer.sndNxt;
  for (size_t off = 1; off < 2 * window; off += 2) {
    const uint8_t byte = uint8_t(StreamByte(off));
    Inject(peer.Segment(kAck, start + uint32_t(off), std::span(&byte, 1)));
    if (off % 512 == 1) Step(peer);
  }
  Exchange(peer);
  size_t segments = 0, bytes = 0;
  for (tcp_seg* seg = pcb->ooseq; seg != nullptr; seg = seg->next) {
    segments++;
    bytes += seg->p->tot_len;
  }
  EXPECT_GT(segments, 0u);
  EXPECT_LE(segments, 64 + window / 512);
  EXPECT_LE(bytes, window);
  EXPECT_LE(budget.used() - before, kFloorCharge);

  // The peer now sends the stream in order from the hole on, as fast as the
  // window lets it, while the reader takes it.
  const size_t total = 4 * window;
  std::string got;
  auto read = Spawn(ReadInto(*conn, got, total));
  size_t sent = 0;
  ASSERT_TRUE(ExchangeUntil(peer, [&] {
    const size_t acked = peer.seen.back().ack - start;
    while (sent < total && sent < acked + window / 2) {
      const std::string chunk = StreamBytes(sent, std::min<size_t>(1400, total - sent));
      Inject(peer.Segment(kAck | kPsh, start + uint32_t(sent),
                          std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())));
      sent += chunk.size();
    }
    return read.done();
  }));
  EXPECT_FALSE(read.get());
  EXPECT_TRUE(got == StreamBytes(0, total));
  conn->Close();
  EXPECT_EQ(budget.used(), before);
}

// A peer that reorders, duplicates and overlaps its segments across whole
// windows: every kind of placement in the out-of-order queue (at its end, in
// a hole, over a shorter segment with the same start, overlapping its
// neighbours). The reader gets the stream intact and the budget comes back to
// where it started. (The sanitizer build also checks the queue's kept tail
// and totals against a walk after every change.)
TEST_F(HostilePeerTest, ReorderedOverlappingSegmentsArriveIntact) {
  MemoryBudget& budget = StackMemoryBudget();
  const uint64_t before = budget.used();
  PeerServer peer;
  auto [conn, pcb] = Open(peer);
  ASSERT_NE(pcb, nullptr);
  const size_t total = 2 * 1024 * 1024;
  const uint32_t start = peer.sndNxt;
  std::string got;
  auto read = Spawn(ReadInto(*conn, got, total));
  auto send = [&](size_t off, size_t len, uint8_t flags) {
    const std::string chunk = StreamBytes(off, std::min(len, total - off));
    Inject(peer.Segment(flags, start + uint32_t(off),
                        std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size())));
  };

  // Round by round, the whole open window: its pieces mostly in order with
  // local swaps (as loss recovery looks), with exact duplicates, pieces that
  // straddle two others, and longer pieces with the same start, the first
  // piece held back to the end so that the queue grows across the window.
  // Then the window again in order, as a sender's retransmissions would
  // fill whatever the limits dropped.
  struct Piece {
    size_t off, len;
  };
  std::mt19937 random(16);
  size_t done = 0, largest_queue = 0;
  while (done < total) {
    const size_t end = std::min(total, done + pcb->rcv_wnd);
    std::vector<Piece> pieces;
    for (size_t off = done; off < end;) {
      const size_t len = std::min<size_t>(1 + random() % 1400, end - off);
      pieces.push_back({off, len});
      off += len;
    }
    std::vector<Piece> sent;
    for (size_t i = 0; i < pieces.size(); i++) {
      const Piece& p = pieces[i];
      sent.push_back(p);
      if (i % 11 == 5) sent.push_back(p);
      if (i % 7 == 3 && i + 1 < pieces.size()) {
        sent.push_back({p.off + p.len / 2, p.len - p.len / 2 + pieces[i + 1].len / 2 + 1});
      }
      if (i % 13 == 9 && i + 1 < pieces.size()) sent.push_back({p.off, p.len + pieces[i + 1].len});
    }
    for (size_t i = 1; i + 1 < sent.size(); i++) {
      std::swap(sent[i], sent[i + random() % std::min<size_t>(32, sent.size() - i)]);
    }
    std::rotate(sent.begin(), sent.begin() + 1, sent.end());
    for (size_t i = 0; i < sent.size(); i++) {
      send(sent[i].off, sent[i].len, kAck);
      if (i == sent.size() - 2) {
        size_t queued = 0;
        for (tcp_seg* seg = pcb->ooseq; seg != nullptr; seg = seg->next) queued += seg->len;
        largest_queue = std::max(largest_queue, queued);
      }
      if (i % 64 == 63) Step(peer);
    }
    size_t resent = done;
    ASSERT_TRUE(ExchangeUntil(peer, [&] {
      const size_t acked = peer.seen.back().ack - start;
      resent = std::max(resent, acked);
      for (; resent < end && resent < acked + 64 * 1024; resent += 1400) {
        send(resent, std::min<size_t>(1400, end - resent), kAck | kPsh);
      }
      return acked >= end;
    }));
    done = end;
  }
  ASSERT_TRUE(ExchangeUntil(peer, [&] { return read.done(); }));
  EXPECT_FALSE(read.get());
  EXPECT_TRUE(got == StreamBytes(0, total));
  EXPECT_GT(largest_queue, 32u * 1024);  // the queue held most of a window
  conn->Close();
  EXPECT_EQ(budget.used(), before);
}

// An upload loses two segments of one window to a receiver that reports the
// data beyond them with SACK blocks and widens its window as it arrives (as
// Linux does). The stack resends the first hole on the third duplicate ACK,
// stays in fast recovery through the partial ACK that follows and resends the
// second hole at once: neither waits for the retransmission timer.
TEST_F(HostilePeerTest, TwoLossesInOneWindowAreResentWithoutTheTimer) {
  constexpr uint32_t kSeg = 1460;
  PeerServer peer;
  peer.synOptions = {1, 1, 4, 2};  // SACK permitted
  auto [conn, pcb] = Open(peer);
  ASSERT_NE(pcb, nullptr);
  ASSERT_TRUE(pcb->flags & TF_SACK);
  peer.silent = true;  // the test answers for the peer from here on
  // The sender's clock stands still from here on, but for the one round
  // trip of a millisecond that the first ACK takes: no probe or reordering
  // timer of the sender fires while the test is slow to script the ACKs.
  const u64_t start = tcp_cc_now_us();
  tcp_cc_set_test_clock(start);
  Defer realClock([] { tcp_cc_set_test_clock(0); });

  const std::string data = StreamBytes(0, 12 * kSeg);
  auto segmentOf = [&](uint32_t segment) {
    return std::vector<uint8_t>(data.begin() + segment * kSeg, data.begin() + (segment + 1) * kSeg);
  };
  auto write = Spawn(WriteAll(*conn, asio::buffer(data)));
  std::vector<TcpSegment> out;  // data segments the stack sent, in order
  auto sendsUntil = [&](size_t n) {
    return RunUntil([&] {
      for (auto& p : TakeSent()) {
        if (auto seg = ParseTcp(p); seg && !seg->payload.empty()) out.push_back(*seg);
      }
      return out.size() >= n;
    });
  };
  // The first flight: ten segments (the initial window).
  ASSERT_TRUE(sendsUntil(10));
  const uint32_t base = out[0].seq;
  auto at = [&](uint32_t segment) { return base + segment * kSeg; };
  using Blocks = std::vector<std::pair<uint32_t, uint32_t>>;
  auto Sack = [](const Blocks& blocks) { return SackOption(blocks); };
  auto ack = [&](uint32_t acked, uint16_t window, std::vector<uint8_t> options = {}) {
    Inject(BuildTcp(peer.addr, peer.port, peer.clientAddr, peer.clientPort, peer.sndNxt, acked,
                    kAck, {}, window, options));
  };

  // Segments 2 and 5 are lost. 0 and 1 are acknowledged, which lets the
  // window grow by the last two segments of the write.
  tcp_cc_set_test_clock(start + 1000);
  ack(at(2), 50000);
  ASSERT_TRUE(sendsUntil(12));
  // 3, 4 and 6 arrive beyond the first hole: three duplicate ACKs with SACK
  // blocks, each with a wider window.
  ack(at(2), 51000, Sack({{at(3), at(4)}}));
  ack(at(2), 52000, Sack({{at(3), at(5)}}));
  ack(at(2), 53000, Sack({{at(6), at(7)}, {at(3), at(5)}}));
  ASSERT_TRUE(sendsUntil(13));
  EXPECT_EQ(out[12].seq, at(2));
  EXPECT_TRUE(out[12].payload == segmentOf(2));
  EXPECT_TRUE(pcb->flags & TF_INFR);
  EXPECT_FALSE(pcb->flags & TF_RTO);

  // The resent 2 fills the first hole: a partial ACK, up to the second.
  ack(at(5), 54000, Sack({{at(6), at(12)}}));
  ASSERT_TRUE(sendsUntil(14));
  EXPECT_EQ(out[13].seq, at(5));
  EXPECT_TRUE(out[13].payload == segmentOf(5));
  EXPECT_TRUE(pcb->flags & TF_INFR);
  EXPECT_FALSE(pcb->flags & TF_RTO);

  // Everything arrived: recovery ends.
  ack(at(12), 55000);
  ASSERT_TRUE(RunUntil([&] { return pcb->lastack == at(12) && write.done(); }));
  EXPECT_FALSE(write.get());
  EXPECT_FALSE(pcb->flags & TF_INFR);
  conn->Close();
}

}  // namespace
}  // namespace kestrel::netstack
