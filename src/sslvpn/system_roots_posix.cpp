// Implements LoadSystemRoots with OpenSSL's default locations (the system's
// certificate directory and bundle, or SSL_CERT_FILE / SSL_CERT_DIR).
#include "sslvpn/system_roots.h"

namespace kestrel::sslvpn {

bool LoadSystemRoots(SSL_CTX* ctx) { return SSL_CTX_set_default_verify_paths(ctx) == 1; }

}  // namespace kestrel::sslvpn
