// Implements WipeString with OpenSSL's cleanse, which the optimiser keeps.
#include "base/wipe.h"

#include <openssl/crypto.h>

namespace kestrel {

void WipeString(std::string& secret) {
  // The whole buffer: a moved-from short string is empty but keeps its bytes.
  secret.resize(secret.capacity());
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace kestrel
