// Tests of dialing through the stack and of the TCP connections it returns,
// played against a scripted peer on the far side of the tunnel.
#include "netstack/tcp_conn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/format.h"
#include "fake_gateway.h"
#include "netstack/time_wait.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/priv/tcp_priv.h"

namespace kestrel::netstack {
namespace {

using namespace testing;  // NOLINT
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

class TcpConnTest : public NetstackFixture {
 public:
  void SetUp() override {
    NetstackFixture::SetUp();
    StartPump();
  }

  Result<size_t> Read(Conn& c, std::string& into, size_t max = 65536) {
    std::string buf(max, '\0');
    auto r = Await(c.ReadSome(asio::buffer(buf)));
    if (r.ok()) into.append(buf, 0, *r);
    return r;
  }
};

TEST_F(TcpConnTest, DialContextChecksItsInputBeforeSendingAnything) {
  const struct {
    std::string network, address, message;
  } cases[] = {
      {"tcp6", "10.0.0.1:80", "unsupported network \"tcp6\""},
      {"TCP", "10.0.0.1:80", "unsupported network \"TCP\""},
      {"tcp4", "intranet.example:80", "DialContext requires an IPv4 literal, got \"intranet.example\""},
      {"tcp", "[fd00::1]:80", "DialContext requires an IPv4 literal, got \"fd00::1\""},
      {"tcp", "[::ffff:10.1.1.1]:80", "DialContext requires an IPv4 literal, got \"::ffff:10.1.1.1\""},
      {"tcp", "010.0.0.1:80", "DialContext requires an IPv4 literal, got \"010.0.0.1\""},
      {"tcp", "10.0.0.1", SplitHostPort("10.0.0.1").error().message()},
      {"tcp", "10.0.0.1:65536", LookupTcpPort("65536").error().message()},
      // The port is looked at before the host.
      {"tcp", "intranet.example:99999", LookupTcpPort("99999").error().message()},
  };
  for (const auto& c : cases) {
    auto r = Await(ns_->DialContext(ctx_, c.network, c.address));
    ASSERT_FALSE(r.ok()) << c.network << " " << c.address;
    EXPECT_EQ(r.error().message(), c.message) << c.network << " " << c.address;
  }
  // A context that has already ended makes no attempt either.
  Context done = ctx_.WithCancel();
  done.Cancel();
  auto r = Await(ns_->DialContext(done, "tcp", "10.0.0.1:80"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");

  RunFor(30ms);
  EXPECT_TRUE(TakeSent().empty());
}

TEST_F(TcpConnTest, RefusedConnectionNamesTheDestination) {
  PeerServer peer;
  peer.refuse = true;
  auto dial = Spawn(ns_->DialContext(ctx_, "tcp4", "10.0.0.1:80"));
  ASSERT_TRUE(ExchangeUntil(peer, [&] { return dial.done(); }, 5s));
  auto r = dial.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connect tcp 10.0.0.1:80: connection was refused");
}

TEST_F(TcpConnTest, CancellingDuringTheHandshakeAbandonsIt) {
  PeerServer peer;
  peer.silent = true;
  Context ctx = ctx_.WithCancel();
  auto dial = Spawn(ns_->DialContext(ctx, "tcp", "10.0.0.1:80"));
  auto syn = ParseTcp(WaitSent().at(0));
  ASSERT_TRUE(syn);
  ctx.Cancel();
  ASSERT_TRUE(RunUntil([&] { return dial.done(); }, 1s));
  auto r = dial.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "context canceled");

  // A late answer finds no connection: the stack resets it.
  peer.clientAddr = syn->src;
  peer.clientPort = syn->sport;
  peer.rcvNxt = syn->seq + 1;
  Inject(peer.Segment(kSyn | kAck, peer.sndNxt));
  auto answer = ParseTcp(WaitSent().at(0));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->flags & kRst);
}

TEST_F(TcpConnTest, BytesFlowBothWaysAndHalfCloseEndsOneDirection) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->LocalEndpoint().address().to_string(), "10.1.2.3");
  EXPECT_NE(conn->LocalEndpoint().port(), 0);
  EXPECT_EQ(conn->RemoteEndpoint().address().to_string(), "10.0.0.1");

  ASSERT_FALSE(Await(WriteAll(*conn, asio::buffer(std::string("hello")))));
  Exchange(peer);
  EXPECT_EQ(peer.received, "hello");

  // The peer's data, then its FIN: the reader gets the bytes, then EOF.
  Inject(peer.Data("wor"));
  Inject(peer.Data("ld"));
  Inject(peer.Fin());
  Exchange(peer);
  std::string got;
  ASSERT_TRUE(Read(*conn, got).ok());
  if (got.size() < 5) {
    ASSERT_TRUE(Read(*conn, got).ok());
  }
  EXPECT_EQ(got, "world");
  auto end = Read(*conn, got);
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind(), ErrorKind::kEof);

  // Our half-close reaches the peer after the data written before it.
  ASSERT_FALSE(Await(WriteAll(*conn, asio::buffer(std::string("bye")))));
  ASSERT_FALSE(conn->CloseWrite());
  Exchange(peer);
  EXPECT_EQ(peer.received, "hellobye");
  EXPECT_TRUE(peer.gotFin);
  EXPECT_FALSE(peer.gotRst);
  conn->Close();
}

// Our FIN first, then the peer's: the pcb moves to TIME_WAIT, where lwIP
// may free it without a callback. The connection must have let go of it.
TEST_F(TcpConnTest, HalfCloseThenPeerFinLeavesNothingDangling) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->CloseWrite());
  Exchange(peer);
  ASSERT_TRUE(peer.gotFin);
  Inject(peer.Data("tail"));
  Inject(peer.Fin());
  Exchange(peer);
  std::string got;
  ASSERT_TRUE(Read(*conn, got).ok());
  EXPECT_EQ(got, "tail");
  EXPECT_EQ(Read(*conn, got).error().kind(), ErrorKind::kEof);
  // lwIP owns the TIME_WAIT pcb alone now.
  ASSERT_NE(tcp_tw_pcbs, nullptr);
  for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) EXPECT_EQ(pcb->callback_arg, nullptr);
  ns_->Close();  // frees the TIME_WAIT pcb
  conn->Close();
  EXPECT_FALSE(peer.gotRst);
}

// Connections that we closed first stay in TIME_WAIT; only the newest are
// kept, and dropping the others sends nothing.
TEST_F(TcpConnTest, TrimTimeWaitKeepsTheNewestAndSendsNothing) {
  auto timeWaitPorts = [] {
    std::vector<uint16_t> ports;
    for (tcp_pcb* pcb = tcp_tw_pcbs; pcb; pcb = pcb->next) ports.push_back(pcb->local_port);
    return ports;
  };
  std::vector<uint16_t> ports;
  for (int i = 0; i < 3; ++i) {
    PeerServer peer;
    auto conn = Connect(peer);
    ASSERT_TRUE(conn);
    ports.push_back(conn->LocalEndpoint().port());
    ASSERT_FALSE(conn->CloseWrite());
    Exchange(peer);
    Inject(peer.Fin());
    Exchange(peer);
    conn->Close();
  }
  ASSERT_THAT(timeWaitPorts(), ::testing::ElementsAre(ports[2], ports[1], ports[0]));

  TrimTimeWait(3);
  EXPECT_EQ(timeWaitPorts().size(), 3u);
  TrimTimeWait(1);
  EXPECT_THAT(timeWaitPorts(), ::testing::ElementsAre(ports[2]));
  TrimTimeWait(0);
  EXPECT_THAT(timeWaitPorts(), ::testing::IsEmpty());
  RunFor(30ms);
  EXPECT_TRUE(TakeSent().empty());
}

// Local ports follow no sequence from one connection to the next, and a port
// that another pcb holds is passed over.
TEST_F(TcpConnTest, LocalPortsFollowNoSequenceAndSkipPortsInUse) {
  std::vector<uint16_t> ports;
  std::vector<std::unique_ptr<Conn>> conns;
  for (uint16_t i = 0; i < 6; ++i) {
    PeerServer peer;
    peer.port = static_cast<uint16_t>(8000 + i);
    auto conn = Connect(peer);
    ASSERT_TRUE(conn);
    ports.push_back(conn->LocalEndpoint().port());
    conns.push_back(std::move(conn));
  }
  int steps = 0;
  for (size_t i = 1; i < ports.size(); ++i) steps += ports[i] == ports[i - 1] + 1 ? 1 : 0;
  EXPECT_LE(steps, 1) << ::testing::PrintToString(ports);
  for (uint16_t p : ports) EXPECT_GE(p, 0xC000);

  // The same peer again would get the port after its last one: hold the next
  // few with pcbs of our own, and it gets the first free one after them.
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  const uint16_t last = conn->LocalEndpoint().port();
  auto after = [](uint16_t port, int n) {
    return static_cast<uint16_t>(0xC000 + (port - 0xC000 + n) % 0x4000);
  };
  std::vector<tcp_pcb*> holders;
  for (int n = 1; n <= 3; ++n) {
    tcp_pcb* holder = tcp_new();
    ASSERT_EQ(tcp_bind(holder, IP4_ADDR_ANY, after(last, n)), ERR_OK);
    holders.push_back(holder);
  }
  PeerServer again;
  auto next = Connect(again);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->LocalEndpoint().port(), after(last, 4));
  for (tcp_pcb* holder : holders) tcp_close(holder);
}

TEST_F(TcpConnTest, UnreadBytesHoldTheWindowUntilTheReaderTakesThem) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  std::string chunk(1400, 'x');
  for (int i = 0; i < 20; i++) Inject(peer.Data(chunk));
  Exchange(peer);
  // The peer offered no window scaling, so the window is counted in bytes.
  ASSERT_FALSE(peer.seen.empty());
  EXPECT_EQ(peer.seen.back().window, 65535 - 20 * 1400);

  std::string got;
  while (got.size() < 20 * 1400) ASSERT_TRUE(Read(*conn, got).ok());
  Exchange(peer);
  EXPECT_EQ(peer.seen.back().window, 65535);
  EXPECT_EQ(got, std::string(20 * 1400, 'x'));
}

TEST_F(TcpConnTest, LargeWriteWaitsForAcknowledgementsAndArrivesIntact) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  // More than the 1 MiB send buffer, so writers must wait for the peer.
  std::string data(3 * 1024 * 1024 + 7, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = char(i * 7 + i / 4096);
  auto write = Spawn(WriteAll(*conn, asio::buffer(data)));
  ASSERT_TRUE(ExchangeUntil(peer, [&] { return write.done() && peer.received.size() == data.size(); }));
  EXPECT_FALSE(write.get());
  EXPECT_TRUE(peer.received == data);
}

TEST_F(TcpConnTest, ResetFailsThePendingRead) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  std::string buf(100, '\0');
  auto read = Spawn(conn->ReadSome(asio::buffer(buf)));
  RunFor(10ms);
  EXPECT_FALSE(read.done());
  Inject(peer.Rst());
  ASSERT_TRUE(RunUntil([&] { return read.done(); }, 1s));
  auto r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "connection reset by peer");
  auto w = Await(conn->WriteSome(asio::buffer(buf)));
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().message(), "connection reset by peer");
}

TEST_F(TcpConnTest, CloseFailsPendingOperationsWithTheClosedError) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  std::string buf(100, '\0');
  auto read = Spawn(conn->ReadSome(asio::buffer(buf)));
  RunFor(10ms);
  conn->Close();
  ASSERT_TRUE(RunUntil([&] { return read.done(); }, 1s));
  auto r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(Await(conn->WriteSome(asio::buffer(buf))).error().kind(), ErrorKind::kClosed);
  EXPECT_EQ(conn->CloseWrite().kind(), ErrorKind::kClosed);
  // The peer learns of the close.
  Exchange(peer);
  EXPECT_TRUE(peer.gotFin || peer.gotRst);
}

// A connection destroyed without Close still lets go of its pcb: the peer
// gets a reset, and the stack keeps nothing of it.
TEST_F(TcpConnTest, DestroyingAnOpenConnectionResetsIt) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  conn.reset();
  Exchange(peer);
  EXPECT_TRUE(peer.gotRst);
  EXPECT_EQ(tcp_active_pcbs, nullptr);
}

TEST_F(TcpConnTest, ReadCanBeRacedAgainstATimerWithoutLosingData) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  auto raced = Await([](Conn& c) -> awaitable<bool> {
    std::string buf(10, '\0');
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto r = co_await (c.ReadSome(asio::buffer(buf)) || timer.async_wait(kUseTuple));
    co_return r.index() == 1;
  }(*conn));
  EXPECT_TRUE(raced);  // the timer won; the read was cancelled
  Inject(peer.Data("later"));
  Exchange(peer);
  std::string got;
  ASSERT_TRUE(Read(*conn, got).ok());
  EXPECT_EQ(got, "later");
}

TEST_F(TcpConnTest, ClosingTheNetstackEndsItsConnections) {
  PeerServer peer;
  auto conn = Connect(peer);
  ASSERT_TRUE(conn);
  std::string buf(100, '\0');
  auto read = Spawn(conn->ReadSome(asio::buffer(buf)));
  RunFor(10ms);
  ns_->Close();
  ASSERT_TRUE(RunUntil([&] { return read.done(); }, 1s));
  auto r = read.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::kClosed);
  conn->Close();
  conn.reset();
}

}  // namespace
}  // namespace kestrel::netstack
