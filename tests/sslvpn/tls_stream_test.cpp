// The client TLS stream against a loopback server on Asio's own TLS stream:
// data intact both ways whatever the sizes of reads and writes, several
// records per read, a read and a write at once, how the stream ends, and
// what a failed write leaves behind.
#include "sslvpn/tls_stream.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sslvpn/tls_config.h"
#include "sslvpn/tls_conn.h"
#include "sslvpn/tunnel.h"
#include "test_util/run_coro.h"

namespace kestrel::sslvpn {
namespace {

using testing::RunCoro;
using tcp = asio::ip::tcp;
using ServerStream = asio::ssl::stream<tcp::socket>;

std::vector<char> Pattern(size_t n, unsigned seed) {
  std::vector<char> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<char>((i * 131 + seed + i / 977) & 0xff);
  return v;
}

// A server context with a fresh self-signed P-256 certificate.
std::unique_ptr<asio::ssl::context> ServerContext() {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tls stream test"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  SSL_CTX_use_certificate(ctx->native_handle(), cert);
  SSL_CTX_use_PrivateKey(ctx->native_handle(), key);
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

// A connected, handshaken pair: our client stream and a server on Asio's.
struct Pair {
  asio::io_context io;
  std::unique_ptr<asio::ssl::context> serverCtx = ServerContext();
  asio::ssl::context clientCtx{asio::ssl::context::tls_client};
  std::unique_ptr<ServerStream> server;
  std::unique_ptr<TlsStream> client;
  boost::system::error_code serverEc;
  bool serverDone = false;

  Pair() {
    TlsClientOptions options;
    options.insecureSkipVerify = true;
    EXPECT_FALSE(ConfigureClientContext(clientCtx.native_handle(), options));
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    server = std::make_unique<ServerStream>(io, *serverCtx);
    auto made = TlsStream::New(io.get_executor(), clientCtx.native_handle());
    EXPECT_TRUE(made.ok());
    client = std::move(made).value();
    client->socket().connect(acceptor.local_endpoint());
    acceptor.accept(server->next_layer());
    server->async_handshake(asio::ssl::stream_base::server, [this](boost::system::error_code ec) {
      serverEc = ec;
      serverDone = true;
    });
    EXPECT_FALSE(RunCoro(io, client->Handshake()));
    // The server's side ends when it has read the client's Finished, which
    // may come after the client's side has ended.
    EXPECT_TRUE(testing::RunUntil(io, [this] { return serverDone; }));
    EXPECT_FALSE(serverEc) << serverEc.message();
  }

  // Small socket buffers on the client's sending side and the server's
  // receiving side, so that a write the server does not read blocks soon.
  void ShrinkBuffers() {
    client->socket().set_option(asio::socket_base::send_buffer_size(64 * 1024));
    server->next_layer().set_option(asio::socket_base::receive_buffer_size(64 * 1024));
  }

  // Reads on the server until `n` bytes came or the stream failed.
  std::pair<std::vector<char>, boost::system::error_code> ServerRead(size_t n) {
    std::vector<char> got(n);
    boost::system::error_code ec;
    size_t k = 0;
    bool done = false;
    asio::async_read(*server, asio::buffer(got), [&](boost::system::error_code e, size_t m) {
      ec = e;
      k = m;
      done = true;
    });
    EXPECT_TRUE(testing::RunUntil(io, [&] { return done; }));
    got.resize(k);
    return {got, ec};
  }

  // Moves the client onto a fresh connection whose far end is `feed`, and
  // returns the client's old socket, where the server's records now arrive
  // for the test to pass on as it likes.
  tcp::socket SwapTransport(tcp::socket& feed) {
    tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket fresh(io);
    fresh.connect(acceptor.local_endpoint());
    acceptor.accept(feed);
    tcp::socket old = std::move(client->socket());
    client->socket() = std::move(fresh);
    return old;
  }

  // Reads until `n` bytes came or the stream failed; `largest` is the
  // largest single read.
  awaitable<std::vector<char>> ReadN(size_t n, size_t bufSize, size_t* largest = nullptr) {
    std::vector<char> got;
    std::vector<char> buf(bufSize);
    while (got.size() < n) {
      auto [ec, k] = co_await client->ReadSome(asio::buffer(buf));
      if (ec) break;
      if (largest) *largest = std::max(*largest, k);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
    }
    co_return got;
  }
};

TEST(TlsStreamTest, DataIntactBothWaysAndSeveralRecordsPerRead) {
  Pair p;
  // 200 KiB from the server, all sent before the client reads: one read with
  // a large buffer takes more than one record's plaintext (16 KiB).
  const std::vector<char> down = Pattern(200 * 1024, 1);
  boost::system::error_code wec;
  bool written = false;
  asio::async_write(*p.server, asio::buffer(down), [&](boost::system::error_code ec, size_t) {
    wec = ec;
    written = true;
  });
  ASSERT_TRUE(testing::RunUntil(p.io, [&] { return written; }));
  ASSERT_FALSE(wec) << wec.message();
  size_t largest = 0;
  EXPECT_EQ(RunCoro(p.io, p.ReadN(down.size(), 256 * 1024, &largest)), down);
  EXPECT_GT(largest, 16u * 1024);

  // One write larger than the outgoing buffer (its ring wraps), read by the
  // server in pieces of its own size.
  const std::vector<char> up = Pattern(1024 * 1024 + 7, 2);
  std::vector<char> got(up.size());
  bool read = false;
  asio::async_read(*p.server, asio::buffer(got), [&](boost::system::error_code, size_t) {
    read = true;
  });
  auto [ec, n] = RunCoro(p.io, p.client->Write(asio::buffer(up)));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(n, up.size());
  ASSERT_TRUE(testing::RunUntil(p.io, [&] { return read; }));
  EXPECT_EQ(got, up);
}

TEST(TlsStreamTest, SmallReadsTakeRecordsApartIntact) {
  Pair p;
  const std::vector<char> down = Pattern(40 * 1024 + 3, 3);
  asio::async_write(*p.server, asio::buffer(down), [](boost::system::error_code, size_t) {});
  for (size_t bufSize : {size_t{1}, size_t{1000}}) {
    SCOPED_TRACE(bufSize);
    if (bufSize != 1) {
      asio::async_write(*p.server, asio::buffer(down), [](boost::system::error_code, size_t) {});
    }
    EXPECT_EQ(RunCoro(p.io, p.ReadN(down.size(), bufSize)), down);
  }
}

TEST(TlsStreamTest, EndOfStream) {
  struct Case {
    const char* name;
    bool closeNotify;
    boost::system::error_code want;
  };
  const Case cases[] = {
      {"close_notify, then the connection ends", true, asio::error::eof},
      {"the connection ends without close_notify", false, asio::ssl::error::stream_truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    const std::vector<char> down = Pattern(50000, 4);
    bool done = false;
    asio::async_write(*p.server, asio::buffer(down), [&](boost::system::error_code, size_t) {
      if (c.closeNotify) {
        // Sends close_notify, then waits for the client's, which never comes.
        p.server->async_shutdown([](boost::system::error_code) {});
      } else {
        p.server->next_layer().close();
      }
      done = true;
    });
    // Everything sent arrives before the end is reported, and the end stays.
    EXPECT_EQ(RunCoro(p.io, p.ReadN(down.size(), 64 * 1024)), down);
    ASSERT_TRUE(testing::RunUntil(p.io, [&] { return done; }));
    char byte;
    for (int i = 0; i < 2; ++i) {
      auto [ec, n] = RunCoro(p.io, p.client->ReadSome(asio::buffer(&byte, 1)));
      EXPECT_EQ(ec, c.want) << ec.message();
      EXPECT_EQ(n, 0u);
    }
  }
}

TEST(TlsStreamTest, ReadCompletesWhileAWriteWaitsOnAFullSocket) {
  Pair p;
  p.ShrinkBuffers();
  const std::vector<char> up = Pattern(8 * 1024 * 1024, 5);
  testing::Spawned<std::tuple<boost::system::error_code, size_t>> write(
      p.io, p.client->Write(asio::buffer(up)));
  testing::RunReady(p.io);
  ASSERT_FALSE(write.ready()) << "the server reads nothing, so the write must wait";

  testing::Spawned<std::vector<char>> read(p.io, p.ReadN(5, 64));
  testing::RunReady(p.io);
  ASSERT_FALSE(read.ready());
  const std::string hello = "hello";
  asio::async_write(*p.server, asio::buffer(hello), [](boost::system::error_code, size_t) {});
  ASSERT_TRUE(testing::RunUntil(p.io, [&] { return read.ready(); }));
  EXPECT_EQ(std::string(read.get().data(), 5), hello);
  EXPECT_FALSE(write.ready());

  // Once the server reads, the write goes on where it stood.
  auto [got, ec] = p.ServerRead(up.size());
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(got, up);
  ASSERT_TRUE(testing::RunUntil(p.io, [&] { return write.ready(); }));
  auto [wec, n] = write.get();
  EXPECT_FALSE(wec) << wec.message();
  EXPECT_EQ(n, up.size());
}

TEST(TlsStreamTest, WriteAfterACancelledWriteFailsAndSendsNothingMore) {
  Pair p;
  p.ShrinkBuffers();
  const std::vector<char> up = Pattern(8 * 1024 * 1024, 6);
  asio::cancellation_signal cancel;
  std::optional<std::tuple<boost::system::error_code, size_t>> first;
  asio::co_spawn(p.io, p.client->Write(asio::buffer(up)),
                 asio::bind_cancellation_slot(
                     cancel.slot(),
                     [&](std::exception_ptr e, std::tuple<boost::system::error_code, size_t> r) {
                       EXPECT_FALSE(e);
                       first = r;
                     }));
  testing::RunReady(p.io);
  ASSERT_FALSE(first) << "the server reads nothing, so the write must wait";
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::RunUntil(p.io, [&] { return first.has_value(); }));
  auto [ec, accepted] = *first;
  EXPECT_EQ(ec, asio::error::operation_aborted);
  EXPECT_LT(accepted, up.size());

  // The cancelled write may have left part of a record on the wire: the
  // next write fails with the same error and sends nothing.
  const std::string more = "more";
  auto [ec2, n2] = RunCoro(p.io, p.client->Write(asio::buffer(more)));
  EXPECT_EQ(ec2, asio::error::operation_aborted);
  EXPECT_EQ(n2, 0u);

  // The server decrypts a prefix of what was written, never a byte sent
  // twice, then finds the connection cut.
  // (A half-close: the client has not read the server's session tickets,
  // and a close with unread bytes would reset the connection.)
  p.client->socket().shutdown(tcp::socket::shutdown_send);
  auto [got, sec] = p.ServerRead(up.size());
  EXPECT_EQ(sec, asio::ssl::error::stream_truncated) << sec.message();
  EXPECT_GE(got.size(), accepted);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), up.begin()));
}

// Through TlsConn, a write cancelled after part of its buffer went out
// reports the failure, never a short count that a caller would follow with
// a write of the rest.
TEST(TlsStreamTest, ConnWriteCutShortAfterPartWentOutIsAFailure) {
  Pair p;
  p.ShrinkBuffers();
  TlsConn conn(std::move(p.client));
  const std::vector<char> up = Pattern(8 * 1024 * 1024, 7);
  asio::cancellation_signal cancel;
  std::optional<Result<size_t>> wrote;
  auto write = [&]() -> awaitable<void> {
    wrote.emplace(co_await conn.WriteSome(asio::buffer(up)));
  };
  asio::co_spawn(
      p.io, write(),
      asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr e) { EXPECT_FALSE(e); }));
  testing::RunReady(p.io);
  ASSERT_FALSE(wrote) << "the server reads nothing, so the write must wait";
  cancel.emit(asio::cancellation_type::terminal);
  ASSERT_TRUE(testing::RunUntil(p.io, [&] { return wrote.has_value(); }));
  EXPECT_FALSE(wrote->ok()) << "a count of " << **wrote;
  EXPECT_FALSE(RunCoro(p.io, conn.WriteSome(asio::buffer(up))).ok());

  conn.stream().socket().shutdown(tcp::socket::shutdown_send);
  auto [got, ec] = p.ServerRead(up.size());
  EXPECT_GT(got.size(), 0u) << "part of the write went out";
  EXPECT_TRUE(std::equal(got.begin(), got.end(), up.begin()));
}

// The gateway's last two frames come in two records of their own, and the
// connection ends between the two or inside the second. Either way only the
// first frame arrives whole, but an end inside a record lost bytes that the
// gateway sent, so it is never a clean end, even where the frames that did
// arrive end on a boundary.
TEST(TlsStreamTest, CutInsideARecordAgainstCutBetweenRecords) {
  struct Case {
    const char* name;
    bool wholeLastRecord;  // left out whole, or only its last byte
    const char* tunnelSays;
    bool insideRecord;
  };
  const Case cases[] = {
      {"the connection ends between the two records", true, "EOF", false},
      {"the connection ends inside the second record", false, "unexpected EOF", true},
  };
  const std::vector<uint8_t> frame1 = {0, 0, 0, 3, 'a', 'b', 'c'};
  const std::vector<uint8_t> frame2 = {0, 0, 0, 2, 'x', 'y'};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    tcp::socket feed(p.io);
    tcp::socket raw = p.SwapTransport(feed);
    bool sent = false;
    asio::async_write(*p.server, asio::buffer(frame1), [&](boost::system::error_code, size_t) {
      asio::async_write(*p.server, asio::buffer(frame2), [&](boost::system::error_code, size_t) {
        p.server->next_layer().close();
        sent = true;
      });
    });
    ASSERT_TRUE(testing::RunUntil(p.io, [&] { return sent; }));
    std::vector<uint8_t> records;
    boost::system::error_code ec;
    asio::read(raw, asio::dynamic_buffer(records), ec);
    ASSERT_EQ(ec, asio::error::eof);
    // Where the last record starts: headers are 5 bytes, the length last.
    size_t last = 0;
    for (size_t at = 0; at + 5 <= records.size();
         at += 5 + (records[at + 3] << 8 | records[at + 4])) {
      last = at;
    }
    const size_t keep = c.wholeLastRecord ? last : records.size() - 1;
    asio::write(feed, asio::buffer(records.data(), keep));
    feed.close();

    auto conn = std::make_unique<TlsConn>(std::move(p.client));
    TlsConn* tls = conn.get();
    Tunnel tunnel(std::move(conn));
    Result<std::vector<uint8_t>> packet = RunCoro(p.io, tunnel.ReadPacket());
    ASSERT_TRUE(packet.ok()) << packet.error().message();
    EXPECT_EQ(*packet, (std::vector<uint8_t>{'a', 'b', 'c'}));
    packet = RunCoro(p.io, tunnel.ReadPacket());
    ASSERT_FALSE(packet.ok());
    EXPECT_EQ(packet.error().message(), c.tunnelSays);
    // The stream below keeps saying how it ended.
    char byte;
    auto [rec, n] = RunCoro(p.io, tls->stream().ReadSome(asio::buffer(&byte, 1)));
    EXPECT_EQ(TlsStream::EndedInsideRecord(rec), c.insideRecord) << rec.message();
    EXPECT_EQ(rec == asio::ssl::error::stream_truncated, !c.insideRecord) << rec.message();
  }
}

}  // namespace
}  // namespace kestrel::sslvpn
