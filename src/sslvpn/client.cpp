// Implements the gateway record's small operations: the portal's base URL,
// the effective timeout, the server name and the TLS dial.
#include "sslvpn/client.h"

#include "base/ip.h"
#include "sslvpn/tls_dial.h"

namespace kestrel::sslvpn {

std::string Client::baseURL() const { return "https://" + Address; }

std::chrono::nanoseconds Client::timeout() const {
  if (Timeout > std::chrono::nanoseconds::zero()) return Timeout;
  return kDefaultTimeout;
}

Result<std::string> Client::serverName() const {
  if (!ServerName.empty()) return ServerName;
  auto split = SplitHostPort(Address);
  if (!split.ok()) return split.error();
  return std::move(split->first);
}

awaitable<Result<std::unique_ptr<GatewayConn>>> Client::dialTLS() const {
  if (dialOverride) co_return co_await dialOverride();
  TlsDialConfig config;
  config.address = Address;
  // An Address that is not host:port fails the dial with this same error.
  Result<std::string> name = serverName();
  if (!name) co_return Error::Wrap("dial tcp", name.error());
  config.serverName = std::move(name).value();
  config.tls.insecureSkipVerify = InsecureSkipVerify;
  config.timeout = timeout();
  Result<std::unique_ptr<TlsConn>> conn = co_await DialTls(std::move(config));
  if (!conn) co_return conn.error();
  co_return std::unique_ptr<GatewayConn>(std::move(conn).value());
}

}  // namespace kestrel::sslvpn
