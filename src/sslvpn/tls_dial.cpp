// Implements the gateway TLS dial: resolve, connect and handshake, all under
// a single deadline.
#include "sslvpn/tls_dial.h"

#include <openssl/x509.h>

#include "base/format.h"
#include "base/ip.h"
#include "sslvpn/tcp_keepalive.h"

namespace kestrel::sslvpn {
namespace {

using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

constexpr std::chrono::seconds kKeepAlivePeriod{30};

Error TimeoutError(std::chrono::nanoseconds limit) {
  return Error::Timeout("TLS dial timed out after " + FormatDuration(limit));
}

// A handshake error, with the verification result spelled out when the
// certificate was the reason.
Error HandshakeError(TlsConn::Stream& stream, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(stream.native_handle());
  if (ec.category() == asio::error::get_ssl_category() && verify != X509_V_OK) {
    return Error(std::string("TLS certificate verification failed: ") +
                 X509_verify_cert_error_string(verify));
  }
  return Error::Wrap("TLS handshake", Error::FromCode(ec));
}

}  // namespace

awaitable<Result<std::unique_ptr<TlsConn>>> DialTls(TlsDialConfig config) {
  const Clock::time_point deadline = Clock::now() + config.timeout;
  auto ex = co_await asio::this_coro::executor;

  Result<std::pair<std::string, std::string>> hostPort = SplitHostPort(config.address);
  if (!hostPort) co_return Error::Wrap("dial tcp", hostPort.error());
  auto [host, port] = std::move(hostPort).value();
  if (host.empty()) host = "localhost";  // ":port" means the local system

  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  if (Error err = ConfigureClientContext(ctx->native_handle(), config.tls)) co_return err;
  auto stream = std::make_unique<TlsConn::Stream>(ex, *ctx);
  if (Error err = ConfigureClientConnection(stream->native_handle(), config.serverName,
                                            !config.tls.insecureSkipVerify)) {
    co_return err;
  }

  // One timer bounds every step; each step races it.
  asio::steady_timer timer(ex, deadline);
  if (Clock::now() >= deadline) co_return TimeoutError(config.timeout);

  tcp::resolver resolver(ex);
  auto resolved = co_await (resolver.async_resolve(host, port, kUseTuple) ||
                            timer.async_wait(kUseTuple));
  if (resolved.index() == 1) co_return TimeoutError(config.timeout);
  auto [rec, endpoints] = std::get<0>(std::move(resolved));
  if (rec) {
    co_return Error::Wrap("dial tcp: lookup " + host, Error::FromCode(rec));
  }

  tcp::socket& socket = stream->next_layer();
  auto connected = co_await (asio::async_connect(socket, endpoints, kUseTuple) ||
                             timer.async_wait(kUseTuple));
  if (connected.index() == 1) co_return TimeoutError(config.timeout);
  if (auto [cec, ep] = std::get<0>(connected); cec) {
    co_return Error::Wrap("dial tcp " + config.address, Error::FromCode(cec));
  }
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  if (ec) co_return Error::Wrap("set TCP no-delay", Error::FromCode(ec));
  if (Error err = SetKeepAlive(socket, kKeepAlivePeriod)) co_return err;

  if (Clock::now() >= deadline) co_return TimeoutError(config.timeout);
  auto shaken = co_await (stream->async_handshake(asio::ssl::stream_base::client, kUseTuple) ||
                          timer.async_wait(kUseTuple));
  if (shaken.index() == 1) co_return TimeoutError(config.timeout);
  if (auto [hec] = std::get<0>(shaken); hec) co_return HandshakeError(*stream, hec);

  co_return std::make_unique<TlsConn>(std::move(ctx), std::move(stream));
}

}  // namespace kestrel::sslvpn
