// Implements WipeString with OpenSSL's cleanse, which the optimiser keeps.
#include "base/wipe.h"

#include <openssl/crypto.h>

namespace kestrel {

void WipeString(std::string& secret) {
  OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace kestrel
