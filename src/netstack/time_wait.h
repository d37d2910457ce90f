// Bounds the connections that lwIP keeps in TIME_WAIT.
#pragma once

#include <cstddef>

namespace kestrel::netstack {

/// The most closed connections kept in TIME_WAIT. lwIP keeps each for two
/// maximum segment lifetimes (two minutes), holding its local port, and looks
/// at every one of them when it picks the port of a new connection. With its
/// memory from malloc nothing recycles them early, so a client that opens
/// and closes connections quickly would make every dial slower and then run
/// out of the 16384 local ports. Past this many, the oldest are dropped, as
/// lwIP itself does when its pcb pool runs out. Keeping this small keeps the
/// per-dial walk of the list cheap; ports still rotate through the whole range
/// before one is used again.
inline constexpr size_t kMaxTimeWait = 256;

/// Frees the oldest TIME_WAIT connections beyond the newest `keep`. Nothing is
/// sent: a late segment for one of them finds no connection and gets a reset.
void TrimTimeWait(size_t keep);

}  // namespace kestrel::netstack
