// Implements the staggered connection race: one coroutine starts the attempts,
// and their completion handlers only record the outcome and wake it.
#include "base/connect_race.h"

#include <algorithm>
#include <memory>

#include "base/conn.h"

namespace kestrel {
namespace {

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

enum class AttemptState { kWaiting, kConnecting, kFailed, kConnected };

struct Attempt {
  Attempt(const asio::any_io_executor& ex, tcp::endpoint ep) : socket(ex), endpoint(ep) {}
  tcp::socket socket;
  tcp::endpoint endpoint;
  AttemptState state = AttemptState::kWaiting;
  boost::system::error_code error;
};

// Shared with the completion handlers, which may run after the race has
// stopped caring (they are still waited for before it returns).
struct Race {
  explicit Race(const asio::any_io_executor& ex) : wake(ex) {}
  std::vector<std::unique_ptr<Attempt>> attempts;
  size_t pending = 0;        // connects whose handler has not run yet
  asio::steady_timer wake;   // cancelled by every completion
};

void Start(const std::shared_ptr<Race>& race, size_t index) {
  Attempt& attempt = *race->attempts[index];
  attempt.state = AttemptState::kConnecting;
  ++race->pending;
  attempt.socket.async_connect(attempt.endpoint, [race, index](boost::system::error_code ec) {
    Attempt& done = *race->attempts[index];
    --race->pending;
    // A socket closed by the race itself reports an abort; it lost anyway.
    done.state = ec ? AttemptState::kFailed : AttemptState::kConnected;
    done.error = ec;
    race->wake.cancel();
  });
}

}  // namespace

std::vector<tcp::endpoint> InterleaveFamilies(const std::vector<tcp::endpoint>& endpoints) {
  if (endpoints.empty()) return {};
  const bool firstIsV6 = endpoints.front().address().is_v6();
  std::vector<tcp::endpoint> first, second;
  for (const tcp::endpoint& ep : endpoints) {
    (ep.address().is_v6() == firstIsV6 ? first : second).push_back(ep);
  }
  std::vector<tcp::endpoint> out;
  out.reserve(endpoints.size());
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

awaitable<Result<RaceWinner>> ConnectRace(std::vector<tcp::endpoint> endpoints,
                                          Clock::time_point deadline,
                                          std::chrono::milliseconds stagger) {
  if (endpoints.empty()) co_return Error("no address to connect to");
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  // A cancelled caller still waits here for every attempt to end, so the
  // waits below must not throw; the caller's setting comes back at the end.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);

  auto race = std::make_shared<Race>(ex);
  for (const tcp::endpoint& ep : endpoints) {
    race->attempts.push_back(std::make_unique<Attempt>(ex, ep));
  }
  const size_t count = race->attempts.size();

  size_t started = 0;
  Clock::time_point nextStart = Clock::now();
  Attempt* winner = nullptr;
  Error failure;
  for (;;) {
    auto connected = std::find_if(race->attempts.begin(), race->attempts.end(), [](auto& a) {
      return a->state == AttemptState::kConnected;
    });
    if (connected != race->attempts.end()) {
      winner = connected->get();
      break;
    }
    if (started == count && race->pending == 0) {
      failure = Error::FromCode(race->attempts.front()->error);
      break;
    }
    if (Cancelled(cs)) {
      failure = Error::Canceled();
      break;
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      failure = Error::Timeout();
      break;
    }
    if (started < count &&
        (now >= nextStart || (started > 0 && race->attempts[started - 1]->state ==
                                                 AttemptState::kFailed))) {
      Start(race, started++);
      nextStart = now + stagger;
      continue;
    }
    race->wake.expires_at(started < count ? std::min(nextStart, deadline) : deadline);
    co_await race->wake.async_wait(kUseTuple);
  }

  // Close every other socket: a connect still under way ends with an abort.
  // Then wait for each handler, whatever cancels this call meanwhile.
  for (auto& attempt : race->attempts) {
    if (attempt.get() == winner) continue;
    boost::system::error_code ignored;
    attempt->socket.close(ignored);
  }
  while (race->pending > 0) {
    race->wake.expires_at(Clock::time_point::max());
    co_await race->wake.async_wait(kUseTuple);
  }
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);

  if (winner == nullptr) co_return failure;
  RaceWinner result{std::move(winner->socket), winner->endpoint, {}};
  for (auto& attempt : race->attempts) {
    // Attempts cut short, or connected only after the winner, never had
    // their answer heard out.
    const bool failed = attempt->state == AttemptState::kFailed &&
                        attempt->error != asio::error::operation_aborted;
    if (attempt.get() != winner && !failed) result.untried.push_back(attempt->endpoint);
  }
  co_return result;
}

}  // namespace kestrel
