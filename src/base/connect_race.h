// Connects a host TCP socket to the first of several addresses that answers,
// racing staggered attempts (RFC 8305, "Happy Eyeballs"), so that an address
// that silently drops everything costs a fraction of a second, not the whole
// time limit.
#pragma once

#include <chrono>
#include <vector>

#include "base/asio.h"
#include "base/result.h"

namespace kestrel {

/// The resolver's order with the two address families taking turns, starting
/// with the family of the first address; within a family the order is kept.
std::vector<asio::ip::tcp::endpoint> InterleaveFamilies(
    const std::vector<asio::ip::tcp::endpoint>& endpoints);

/// The winner of a race and the addresses it left unanswered.
struct RaceWinner {
  asio::ip::tcp::socket socket;
  asio::ip::tcp::endpoint endpoint;
  /// The other addresses that did not fail (cut short, connected too late
  /// or never started), in attempt order: where to go next should this one
  /// fail.
  std::vector<asio::ip::tcp::endpoint> untried;
};

/// Connects to one of `endpoints`, tried in the given order. The first attempt
/// starts at once, each further one `stagger` after the one before it, or at
/// once when that one has already failed. The first connection to complete
/// wins; every other attempt is cancelled and its socket closed, and all of
/// them have ended when this returns. Fails with the first attempt's error
/// when every attempt fails, with a Timeout error once `deadline` passes
/// (the caller words it), and with Canceled when the caller is cancelled.
/// Needs at least one endpoint.
awaitable<Result<RaceWinner>> ConnectRace(std::vector<asio::ip::tcp::endpoint> endpoints,
                                          std::chrono::steady_clock::time_point deadline,
                                          std::chrono::milliseconds stagger);

}  // namespace kestrel
