// Tests of the gateway TLS dial: the ClientHello offer, certificate checks,
// the single dial deadline, and the connection's Close and deadline.
#include <algorithm>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "gateway_sim/cert_gen.h"
#include "sslvpn/client.h"
#include "sslvpn/tls_dial.h"
#include "test_support.h"

namespace kestrel::sslvpn {
namespace {

using namespace std::chrono_literals;
using kestrel::testing::RunCoro;
using kestrel::testing::SimAddress;
using kestrel::testing::StartSim;

// Holds a reference to the client, which must therefore stay alive until the dial has finished.
// Going through dialTLS also covers the client's dialOverride.
awaitable<Result<std::unique_ptr<GatewayConn>>> Dial(const Client& client) {
  co_return co_await client.dialTLS();
}

TEST(ClientTest, TimeoutAndBaseURL) {
  struct Case {
    std::chrono::nanoseconds configured, effective;
  };
  // Zero and negative limits fall back to 15 s. A limit of 1 ns is kept, so the boundary lies
  // exactly at zero and small values are not rounded up.
  for (const Case& c : {Case{0ns, 15s}, Case{-1ns, 15s}, Case{1ns, 1ns}, Case{3s, 3s}}) {
    Client client;
    client.Timeout = c.configured;
    EXPECT_EQ(client.timeout(), c.effective) << c.configured.count();
  }
  Client client;
  client.Address = "192.0.2.10:443";
  EXPECT_EQ(client.baseURL(), "https://192.0.2.10:443");
}

TEST(DialTest, ClientHelloOffer) {
  asio::io_context io;
  auto gw = StartSim(io, {});
  const std::string port = std::to_string(gw->endpoint().port());
  struct Case {
    std::string address, serverName;
    // An empty optional means that the name extension must be missing altogether, which is
    // different from one sent with an empty name.
    std::optional<std::string> sni;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, "gateway.test", "gateway.test"},
      {"127.0.0.1:" + port, "", std::nullopt},  // IP literals never go into SNI
      {"localhost:" + port, "", "localhost"},    // the host part, without the port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address + " / " + c.serverName);
    Client client;
    client.Address = c.address;
    client.ServerName = c.serverName;
    client.InsecureSkipVerify = true;
    auto conn = RunCoro(io, Dial(client));
    ASSERT_TRUE(conn.ok()) << conn.error().message();
    (*conn)->Close();

    ASSERT_FALSE(gw->state().hellos.empty());
    // The same simulator serves all rows and appends to this list, so the last entry belongs to
    // the dial just made.
    const sim::ClientHelloInfo& hello = gw->state().hellos.back();
    // Vectors compare element by element, so this and the checks below fix the order of preference
    // as well as the content. A reordered offer fails just like a missing entry.
    EXPECT_EQ(hello.versions, (std::vector<uint16_t>{0x0304, 0x0303}));
    EXPECT_EQ(hello.groups, (std::vector<uint16_t>{0x001d}));  // x25519 only
    EXPECT_EQ(hello.keyShareGroups, (std::vector<uint16_t>{0x001d}));
    // Works on a copy, because the recorded hello is const and the erase changes the list.
    std::vector<uint16_t> suites = hello.cipherSuites;
    std::erase(suites, 0x00ff);  // the renegotiation signal is not a suite
    EXPECT_EQ(suites, (std::vector<uint16_t>{
                          0x1301, 0x1302, 0x1303,          // TLS 1.3
                          0xc02b, 0xc02f, 0xc02c, 0xc030,  // ECDHE AES-GCM
                          0xcca9, 0xcca8,                  // ECDHE ChaCha20-Poly1305
                          0xc009, 0xc013, 0xc00a, 0xc014,  // ECDHE AES-CBC-SHA
                      }));
    EXPECT_EQ(hello.signatureAlgorithms,
              (std::vector<uint16_t>{0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501,
                                     0x0601, 0x0503, 0x0603, 0x0201, 0x0203}));
    EXPECT_FALSE(hello.HasExtension(16)) << "no ALPN";
    EXPECT_FALSE(hello.HasExtension(35)) << "no session ticket";
    EXPECT_FALSE(hello.HasExtension(41)) << "no pre-shared key";
    EXPECT_EQ(hello.serverName, c.sni);
    EXPECT_EQ(hello.HasExtension(0), c.sni.has_value());
  }
}

// A gateway certificate and how the client is set up to check it.
TEST(DialTest, CertificateVerification) {
  sim::CertRequest caRequest;
  caRequest.commonName = "test CA";
  caRequest.isCA = true;
  Result<sim::PemPair> ca = sim::IssueCertificate(caRequest);
  ASSERT_TRUE(ca.ok());
  sim::CertRequest ipRequest;
  ipRequest.ipAddresses = {"127.0.0.1"};
  // The request points to the CA pair inside `ca`. The table below likewise points into `ipCert`
  // and `nameCert`, so these results must stay in place until the loop is done.
  ipRequest.issuer = &*ca;
  Result<sim::PemPair> ipCert = sim::IssueCertificate(ipRequest);
  sim::CertRequest nameRequest;
  nameRequest.dnsNames = {"gateway.test"};
  nameRequest.keyType = "rsa";
  nameRequest.issuer = &*ca;
  Result<sim::PemPair> nameCert = sim::IssueCertificate(nameRequest);
  // Checked before the table is built, since the table dereferences both results.
  ASSERT_TRUE(ipCert.ok() && nameCert.ok());

  struct Case {
    const char* what;
    const sim::PemPair* cert;  // nullptr: the simulator's self-signed one
    std::string serverName;
    bool insecure, trustCA, ok;
  };
  // The rows separate the two parts of the check. A certificate passes when its issuer is trusted
  // and the expected name or address is listed in it; failing either part refuses it. With
  // `insecure` neither part counts, so a self-signed certificate for another name is accepted.
  const Case cases[] = {
      {"self-signed refused", nullptr, "127.0.0.1", false, false, false},
      {"self-signed for another name, insecure", nullptr, "other.test", true, false, true},
      {"IP certificate from a trusted CA", &*ipCert, "127.0.0.1", false, true, true},
      {"IP certificate, CA not trusted", &*ipCert, "127.0.0.1", false, false, false},
      {"IP certificate, name expected", &*ipCert, "gateway.test", false, true, false},
      {"name certificate from a trusted CA", &*nameCert, "gateway.test", false, true, true},
      {"name certificate, wrong name", &*nameCert, "other.test", false, true, false},
      {"name certificate, IP expected", &*nameCert, "127.0.0.1", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    sim::SimOptions options;
    if (c.cert != nullptr) {
      options.certPem = c.cert->certPem;
      options.keyPem = c.cert->keyPem;
    }
    auto gw = StartSim(io, options);
    // DialTls is called directly with its own configuration, so that a row can add the test CA to
    // the trusted roots.
    TlsDialConfig config;
    config.address = SimAddress(*gw);
    config.serverName = c.serverName;
    config.tls.insecureSkipVerify = c.insecure;
    if (c.trustCA) config.tls.extraRootsPem = ca->certPem;
    config.timeout = 10s;
    auto conn = RunCoro(io, DialTls(config));
    EXPECT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().message());
    // The text is checked for the three rows where the CA is trusted and the name does not fit.
    // There the refusal must come from verification and not from, say, a failed connection. The
    // other refused rows are held to failing at all.
    if (!conn.ok() && !c.insecure && c.cert != nullptr && c.trustCA) {
      EXPECT_NE(conn.error().message().find("verification failed"), std::string::npos)
          << conn.error().message();
    }
  }
}

TEST(DialTest, SocketOptions) {
  asio::io_context io;
  auto gw = StartSim(io, {});
  TlsDialConfig config;
  config.address = SimAddress(*gw);
  config.tls.insecureSkipVerify = true;
  config.timeout = 10s;
  auto conn = RunCoro(io, DialTls(config));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  auto& socket = (*conn)->stream().socket();
  asio::socket_base::keep_alive keepAlive;
  asio::ip::tcp::no_delay noDelay;
  socket.get_option(keepAlive);
  socket.get_option(noDelay);
  EXPECT_TRUE(keepAlive.value());
  EXPECT_TRUE(noDelay.value());
  // Probes after 30 s of silence, then 3 more 5 s apart, and at most 45 s
  // for data to be acknowledged: a dead path fails the connection after
  // about 45 s, idle or busy.
  const std::pair<int, int> expected[] = {
      {TCP_KEEPIDLE, 30}, {TCP_KEEPINTVL, 5}, {TCP_KEEPCNT, 3}, {TCP_USER_TIMEOUT, 45000}};
  for (auto [option, want] : expected) {
    int value = 0;
    socklen_t len = sizeof value;
    // Asks the kernel for the values in force. The three keep-alive options are in seconds or a
    // count, while TCP_USER_TIMEOUT is in milliseconds, so 45000 means 45 s, the same as 30 + 3 *
    // 5 for the probes.
    ASSERT_EQ(getsockopt(socket.native_handle(), IPPROTO_TCP, option, &value, &len), 0);
    EXPECT_EQ(value, want) << option;
  }
}

// What the client refuses and accepts of old or picky gateways.
TEST(DialTest, GatewayTlsLimits) {
  // A legacy certificate: 512-bit RSA key, SHA-1 signature, for 127.0.0.1.
  sim::CertRequest legacyRequest;
  legacyRequest.keyType = "rsa";
  legacyRequest.rsaBits = 512;
  legacyRequest.digest = "sha1";
  legacyRequest.ipAddresses = {"127.0.0.1"};
  Result<sim::PemPair> legacy = sim::IssueCertificate(legacyRequest);
  ASSERT_TRUE(legacy.ok()) << legacy.error().message();

  struct Case {
    const char* what;
    std::string maxVersion, groups, sigalgs;
    bool legacyCert, verify, ok;
  };
  // The client offers x25519 as its sole group, so a gateway limited to P-256 shares none with it
  // and the handshake fails; adding X25519 to the gateway's list is enough to succeed. The last
  // two rows use the same old certificate, first with verification off and then with it on.
  const Case cases[] = {
      {"at most TLS 1.1", "1.1", "", "", false, false, false},
      {"ECDHE on P-256 only", "", "P-256", "", false, false, false},
      {"P-256 and X25519", "", "P-256:X25519", "", false, false, true},
      {"TLS 1.2 signed with SHA-1 by a 512-bit key", "1.2", "", "RSA+SHA1", true, false, true},
      {"the same, certificate verified", "1.2", "", "RSA+SHA1", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    asio::io_context io;
    sim::SimOptions options;
    options.tlsMaxVersion = c.maxVersion;
    options.tlsGroups = c.groups;
    options.tlsSigalgs = c.sigalgs;
    if (c.legacyCert) {
      options.certPem = legacy->certPem;
      options.keyPem = legacy->keyPem;
    }
    auto gw = StartSim(io, options);
    TlsDialConfig config;
    config.address = SimAddress(*gw);
    config.serverName = "127.0.0.1";
    config.tls.insecureSkipVerify = !c.verify;
    // No issuer was set for the old certificate, so it serves as its own trusted root.
    if (c.verify) config.tls.extraRootsPem = legacy->certPem;
    config.timeout = 10s;
    auto conn = RunCoro(io, DialTls(config));
    // An ASSERT, since a wrong outcome here would leave the lines below without the connection
    // they expect. It also ends the test, so later rows do not run.
    ASSERT_EQ(conn.ok(), c.ok) << (conn.ok() ? "" : conn.error().message());
    if (conn.ok() && c.legacyCert) {
      SSL* ssl = (*conn)->stream().native_handle();
      int digest = 0;
      EXPECT_EQ(SSL_version(ssl), TLS1_2_VERSION);
      // Reports the digest the gateway used to sign the handshake, not the one in its certificate.
      // Together with the version check this proves that the row really ran the SHA-1 signature
      // over TLS 1.2 and did not negotiate something newer.
      ASSERT_EQ(SSL_get_peer_signature_nid(ssl, &digest), 1);
      EXPECT_EQ(digest, NID_sha1);
    }
  }
}

TEST(DialTest, DeadlineCoversConnectAndHandshake) {
  asio::io_context io;
  // A listener that accepts and never answers the ClientHello.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  // Keeps the accepted sockets open. If they were destroyed, the client would see the connection
  // close instead of silence, and the dial would end with another error than a timeout.
  std::vector<asio::ip::tcp::socket> accepted;
  std::function<void()> accept = [&] {
    silent.async_accept([&](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      accepted.push_back(std::move(s));
      // Waits for the next connection, as the loop below dials more than once against this
      // listener. An error, such as the listener being closed, ends the chain above.
      accept();
    });
  };
  accept();
  const std::string address = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());

  // With 1 ns the limit has passed practically before connecting starts; with 1 s the connection
  // is made and the wait is for the handshake answer. Both must give the same timeout kind.
  for (std::chrono::nanoseconds limit : {std::chrono::nanoseconds(1), std::chrono::nanoseconds(1s)}) {
    SCOPED_TRACE(limit.count());
    Client client;
    client.Address = address;
    client.InsecureSkipVerify = true;
    client.Timeout = limit;
    auto start = std::chrono::steady_clock::now();
    auto conn = RunCoro(io, Dial(client));
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().Is(ErrorKind::kTimeout)) << conn.error().message();
    EXPECT_GE(elapsed, limit);
    // Generous slack for loaded machines, yet well short of twice the limit.
    EXPECT_LT(elapsed, limit + 700ms) << "the deadline is shared, not granted per step";
  }
}

TEST(DialTest, FailuresBeforeTls) {
  asio::io_context io;
  Client noPort;
  noPort.Address = "127.0.0.1";
  auto conn = RunCoro(io, Dial(noPort));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("missing port in address"), std::string::npos)
      << conn.error().message();

  // A port with no listener: the network layer's refusal.
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  Client refused;
  // The listener on port 0 was given a free port by the system. The number has to be read before
  // the close, because a closed acceptor has no local endpoint to ask for.
  refused.Address = "127.0.0.1:" + std::to_string(probe.local_endpoint().port());
  probe.close();
  conn = RunCoro(io, Dial(refused));
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().message().find("refused"), std::string::npos) << conn.error().message();

  // The override replaces the whole dial, even with no address at all.
  Client overridden;
  overridden.dialOverride = []() -> awaitable<Result<std::unique_ptr<GatewayConn>>> {
    co_return Error("override failed");
  };
  conn = RunCoro(io, Dial(overridden));
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.error().message(), "override failed");
}

// Reads a single byte and returns just the error, which is all the test below looks at. The byte
// lives in the coroutine frame, so it stays valid while the read is pending. The connection is
// held by reference and must outlast the read.
awaitable<Error> ReadOnce(GatewayConn& conn) {
  char byte;
  Result<size_t> n = co_await conn.ReadSome(asio::buffer(&byte, 1));
  co_return n.error();
}

TEST(TlsConnTest, DeadlineAndCloseAbortPendingRead) {
  asio::io_context io;
  auto gw = StartSim(io, {});
  Client client;
  client.Address = SimAddress(*gw);
  client.InsecureSkipVerify = true;
  auto conn = RunCoro(io, Dial(client));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  GatewayConn& c = **conn;

  // The portal waits for a request, so the read stays pending until the deadline.
  ASSERT_FALSE(c.SetDeadline(std::chrono::steady_clock::now() + 100ms));
  Error err = RunCoro(io, ReadOnce(c));
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout)) << err.message();
  // A passed deadline fails later reads at once; clearing it allows them again.
  err = RunCoro(io, ReadOnce(c));
  EXPECT_TRUE(err.Is(ErrorKind::kTimeout)) << err.message();
  // The expired deadline would otherwise end the next read at once, and the test needs one that
  // stays pending until Close.
  ASSERT_FALSE(c.SetDeadline(std::nullopt));

  // Started by hand because RunCoro would wait for the result, while this test has to act in the
  // middle of the read. The future becomes ready once the coroutine has finished.
  auto pending = asio::co_spawn(io, ReadOnce(c), asio::use_future);
  // An io_context that has stopped or run out of work returns from run_for at once until it is
  // restarted, so both manual runs are preceded by this call.
  io.restart();
  io.run_for(50ms);
  // Polls without waiting. The read must still be pending here, or the Close below would prove
  // nothing about aborting it.
  ASSERT_NE(pending.wait_for(0s), std::future_status::ready);
  c.Close();
  io.restart();
  io.run_for(50ms);
  // Has to be checked before get(): nothing else runs the io_context, so get() on an unfinished
  // read would block forever.
  ASSERT_EQ(pending.wait_for(0s), std::future_status::ready);
  err = pending.get();
  EXPECT_EQ(err.kind(), ErrorKind::kClosed) << err.message();
  // The closed state lasts: a read begun after Close fails with the same kind as the one that was
  // interrupted.
  EXPECT_EQ(RunCoro(io, ReadOnce(c)).kind(), ErrorKind::kClosed);
}

}  // namespace
}  // namespace kestrel::sslvpn
