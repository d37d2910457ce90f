// How far a connection's receive window grows after each round trip.
#pragma once

#include <cstdint>

namespace kestrel::netstack {

/// What most senders put in flight in their first round (ten segments): the
/// starting point against which a reader's rounds are compared.
inline constexpr uint64_t kFirstRoundBytes = 10 * 1460;

/// The receive window to aim for after a round in which the reader took
/// `taken` bytes, when the most it took in any earlier round was `best`.
///
/// Twice the round carries the flight on its way and the next one. A sender
/// still in slow start doubles its rate every round, though, so a window of
/// twice the last round is already behind it when announced; a rate-probing
/// sender (BBR) that meets its window in its first rounds takes that plateau
/// for the path's rate and leaves its start-up at a fraction of it. So when
/// the reader took more than ever before, the window grows ahead in
/// proportion to the rise, as the kernel's receive autotuning does: six times
/// the round when the rate doubled. A steady or slower reader gets twice its
/// round. Computed in 64 bits: on a 32-bit build the product of two windows
/// of megabytes would wrap.
uint64_t ReceiveWindowTarget(uint64_t taken, uint64_t best);

}  // namespace kestrel::netstack
