// Opens a TLS connection to the gateway under one deadline.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "sslvpn/tls_config.h"
#include "sslvpn/tls_conn.h"

namespace kestrel::sslvpn {

struct TlsDialConfig {
  std::string address;     ///< host:port to connect to
  std::string serverName;  ///< SNI (unless an IP literal) and verified identity
  TlsClientOptions tls;
  std::chrono::nanoseconds timeout{0};  ///< covers connect and handshake together
};

/// Resolves `address` and races connections to its addresses, the families
/// taking turns, 250 ms apart (keep-alive 30 s, no-delay), then runs the TLS
/// handshake on the first to connect; fails with a time-out error once
/// `timeout` has passed since the call began. When every address fails, the
/// error is the first attempt's. Errors carry the network or TLS layer's
/// cause without a prefix of their own.
awaitable<Result<std::unique_ptr<TlsConn>>> DialTls(TlsDialConfig config);

}  // namespace kestrel::sslvpn
