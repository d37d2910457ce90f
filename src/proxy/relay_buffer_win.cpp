// The busy relay buffer on Windows: every overlapped read and write costs a
// round through the I/O completion port, several times a system call's price,
// so each one moves more. Measured (64-bit build under Wine, one download at
// 50 ms): 64 KiB held the download to 74-89 MB/s with the proxy's process
// busy for 1.0 s per 256 MiB; 256 KiB moved 112-123 MB/s for 0.45 s. A
// stalled client costs up to this much of the heap, beside the stack's budget.
#include "proxy/relay_buffer.h"

namespace kestrel::proxy {

const size_t kRelayLargeBuffer = 256 * 1024;

}  // namespace kestrel::proxy
