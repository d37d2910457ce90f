// Error values for lwIP's err_t codes.
#pragma once

#include "base/error.h"

namespace kestrel::netstack {

/// Our text for an lwIP error code (lwIP's own table lives in a part of lwIP
/// that we do not build). ERR_RST reads "connection reset by peer".
Error LwipError(int err);

}  // namespace kestrel::netstack
