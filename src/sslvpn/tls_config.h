// The TLS offer every gateway connection makes: one function configures each
// client SSL_CTX, another the per-connection name rules.
#pragma once

#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "base/error.h"

namespace kestrel::sslvpn {

/// What may differ between client contexts.
struct TlsClientOptions {
  /// Skip chain and name verification entirely.
  bool insecureSkipVerify = false;
  /// Extra trust anchors in PEM form, added beside the system roots. The
  /// program never sets it; tests use it to trust their own CA.
  std::string extraRootsPem;
};

/// Configures a client context: TLS 1.2..1.3, X25519 only, the fixed suite
/// and signature-algorithm lists, no tickets or session cache, no ALPN, no
/// client certificate, legacy keys and SHA-1 signatures accepted, and the
/// system roots as trust anchors unless verification is skipped.
Error ConfigureClientContext(SSL_CTX* ctx, const TlsClientOptions& options);

/// Per-connection name rules: `serverName` goes into SNI unless it is an IP
/// literal; with verification on, the leaf must carry it as a DNS name or,
/// for an IP literal, as an IP address entry.
Error ConfigureClientConnection(SSL* ssl, std::string_view serverName, bool verify);

/// True when `name` (optionally in square brackets) is an IP address literal.
bool IsIPLiteral(std::string_view name);

/// The text of the most recent OpenSSL error on this thread (and clears the
/// queue), or `fallback` when there is none.
std::string TakeOpenSslError(std::string_view fallback);

}  // namespace kestrel::sslvpn
