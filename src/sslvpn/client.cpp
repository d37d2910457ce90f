// Implements the gateway record's small operations: the portal's base URL,
// the effective timeout and the TLS dial.
#include "sslvpn/client.h"

#include "sslvpn/tls_dial.h"

namespace kestrel::sslvpn {

std::string Client::baseURL() const { return "https://" + Address; }

std::chrono::nanoseconds Client::timeout() const {
  if (Timeout > std::chrono::nanoseconds::zero()) return Timeout;
  return std::chrono::seconds(15);
}

awaitable<Result<std::unique_ptr<GatewayConn>>> Client::dialTLS() const {
  if (dialOverride) co_return co_await dialOverride();
  TlsDialConfig config;
  config.address = Address;
  config.serverName = ServerName;
  if (config.serverName.empty()) {
    // The text before the last colon: a bracketed IPv6 literal keeps its
    // brackets here, and the name rules look through them.
    size_t colon = Address.rfind(':');
    config.serverName = colon == std::string::npos ? Address : Address.substr(0, colon);
  }
  config.tls.insecureSkipVerify = InsecureSkipVerify;
  config.timeout = timeout();
  Result<std::unique_ptr<TlsConn>> conn = co_await DialTls(std::move(config));
  if (!conn) co_return conn.error();
  co_return std::unique_ptr<GatewayConn>(std::move(conn).value());
}

}  // namespace kestrel::sslvpn
