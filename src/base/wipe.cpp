// Implements WipeString with stores through a volatile pointer, which the
// optimiser must keep although the bytes are never read again.
#include "base/wipe.h"

#include <cstddef>

namespace kestrel {

void WipeString(std::string& secret) {
  // The whole buffer: a moved-from short string is empty but keeps its bytes.
  secret.resize(secret.capacity());
  volatile char* bytes = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) bytes[i] = 0;
  secret.clear();
}

}  // namespace kestrel
