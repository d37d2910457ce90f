// How far a connection's receive window and send queue grow after each round trip.
#pragma once

#include <cstdint>

namespace kestrel::netstack {

/// What most senders put in flight in their first round (ten segments): the
/// starting point against which a connection's rounds are compared.
inline constexpr uint64_t kFirstRoundBytes = 10 * 1460;

/// What a connection's receive window, or its send queue, should hold after
/// a round in which `moved` bytes went through it (taken by the reader, or
/// acknowledged by the peer), when the most that went through in any earlier
/// round was `best` and it holds `window` now.
///
/// Twice the round carries the flight on its way and the next one. A sender
/// still in slow start doubles its rate every round, though, so a window of
/// twice the last round is already behind it when announced; a rate-probing
/// sender (BBR) that meets the receive window in its first rounds takes that
/// plateau for the path's rate and leaves its start-up at a fraction of it,
/// and our own sender's slow start waits on a send queue that lags it. So
/// when the window is being outgrown and the round moved more than ever
/// before, the window grows ahead in proportion to the rise, as the kernel's
/// receive autotuning does: six times the round when the rate doubled, and no
/// more for a steeper rise (a burst after a pause on a busy machine is not a
/// sender's rate). A round that moves less than half the window, steady or
/// slower, gets twice its size: many connections sharing a path each keep a
/// window the size of their share. Computed in 64 bits, so that a 32-bit
/// build cannot wrap.
uint64_t WindowTarget(uint64_t moved, uint64_t best, uint64_t window);

}  // namespace kestrel::netstack
