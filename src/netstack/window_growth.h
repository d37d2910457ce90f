// How far a connection's receive window grows after each round trip.
#pragma once

#include <cstdint>

namespace kestrel::netstack {

/// What most senders put in flight in their first round (ten segments): the
/// starting point against which a reader's rounds are compared.
inline constexpr uint64_t kFirstRoundBytes = 10 * 1460;

/// The receive window to aim for after a round in which the reader took
/// `taken` bytes, when the most it took in any earlier round was `best` and
/// the window is `window`.
///
/// Twice the round carries the flight on its way and the next one. A sender
/// still in slow start doubles its rate every round, though, so a window of
/// twice the last round is already behind it when announced; a rate-probing
/// sender (BBR) that meets its window in its first rounds takes that plateau
/// for the path's rate and leaves its start-up at a fraction of it. So when
/// the window is being outgrown and the reader took more than ever before,
/// the window grows ahead in proportion to the rise, as the kernel's receive
/// autotuning does: six times the round when the rate doubled, and no more
/// for a steeper rise (a burst after a pause on a busy machine is not a
/// sender's rate). A reader that takes less than half its window, steady or
/// slower, gets twice its round: many connections sharing a path each keep a
/// window the size of their share. Computed in 64 bits, so that a 32-bit
/// build cannot wrap.
uint64_t ReceiveWindowTarget(uint64_t taken, uint64_t best, uint64_t window);

}  // namespace kestrel::netstack
