// The relay of one SOCKS5 connection: bytes copied in both directions until
// the first direction ends.
#pragma once

#include <memory>

#include "base/conn.h"

namespace kestrel::proxy {

/// Copies `src` to `dst` until `src`'s stream ends (no error) or a read or a
/// write fails (that error). The buffer grows from a small one to a large one
/// only while data keeps coming, so an idle direction holds little memory.
awaitable<Error> CopyStream(Conn& src, Conn& dst);

/// Relays between the client and the destination: client-to-destination runs
/// here, destination-to-client in a task of its own. Each direction, once it
/// ends, half-closes the receiving side's sending direction. The first
/// direction to end decides the result and closes both connections, which
/// ends the other one; that one is not waited for. A closed-connection error
/// counts as a clean end.
awaitable<Error> Relay(std::shared_ptr<Conn> client, std::shared_ptr<Conn> dest);

}  // namespace kestrel::proxy
