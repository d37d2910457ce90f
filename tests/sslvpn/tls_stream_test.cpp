// The client TLS stream against a loopback server on Asio's own TLS stream:
// data intact both ways whatever the sizes of reads and writes, several
// records per read, and how the stream ends.
#include "sslvpn/tls_stream.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <boost/asio/ssl.hpp>
#include <string>
#include <vector>

#include "sslvpn/tls_config.h"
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

}  // namespace
}  // namespace kestrel::sslvpn
