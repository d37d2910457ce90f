// A connection to the gateway: a byte stream with a combined read and write
// deadline, as dialTLS returns it.
#pragma once

#include <chrono>
#include <optional>

#include "base/conn.h"

namespace kestrel::sslvpn {

class GatewayConn : public Conn {
 public:
  /// Sets one absolute deadline for reads and writes; nullopt clears it. An
  /// operation running when the deadline passes fails with a time-out error.
  virtual Error SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
};

}  // namespace kestrel::sslvpn
