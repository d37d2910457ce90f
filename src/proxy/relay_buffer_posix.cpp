// The busy relay buffer on POSIX systems: a read or a write there is one
// cheap system call, and 64 KiB keeps up with what the tunnel delivers while
// a connection whose client stops reading holds little.
#include "proxy/relay_buffer.h"

namespace kestrel::proxy {

const size_t kRelayLargeBuffer = 64 * 1024;

}  // namespace kestrel::proxy
