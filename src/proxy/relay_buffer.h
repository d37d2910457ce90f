// The size of a busy relay direction's buffer, which differs by platform.
#pragma once

#include <cstddef>

namespace kestrel::proxy {

/// What a relay direction reads into, and writes from, while data keeps
/// coming: each read and each write moves at most this much.
extern const size_t kRelayLargeBuffer;

}  // namespace kestrel::proxy
