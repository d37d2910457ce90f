// The operating system's trusted root certificates for TLS verification.
#pragma once

#include <openssl/ssl.h>

namespace kestrel::sslvpn {

/// Adds the system's trusted roots to `ctx`'s verification store; false when
/// they cannot be read.
bool LoadSystemRoots(SSL_CTX* ctx);

}  // namespace kestrel::sslvpn
