// Opening TCP connections through the user-space stack.
#pragma once

#include <cstdint>
#include <memory>

#include "base/conn.h"
#include "base/context.h"
#include "base/ip.h"

namespace kestrel::netstack {

/// Connects from the stack's address to the IPv4 address `addr`, port `port`.
/// ctx already ended: no attempt, ctx's error. ctx ends during the handshake:
/// the attempt is abandoned and ctx's error returned unchanged. The stack
/// fails the handshake: "connect tcp a.b.c.d:port: <reason>", for example
/// "connection was refused" for a reset. Must run on the lwIP thread while a
/// Netstack is open.
awaitable<Result<std::unique_ptr<Conn>>> DialTcp(Context ctx, IPAddr addr, uint16_t port);

}  // namespace kestrel::netstack
