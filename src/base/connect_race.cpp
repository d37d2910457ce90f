// Implements the staggered connection race: one coroutine starts the attempts
// as tasks of a group, and they only record their outcome and wake it.
#include "base/connect_race.h"

#include <algorithm>
#include <memory>

#include "base/conn.h"
#include "base/task_group.h"
#include "base/waiter.h"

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

// Shared with the attempts' tasks.
struct Race {
  explicit Race(const asio::any_io_executor& ex) : changed(ex) {}
  std::vector<std::unique_ptr<Attempt>> attempts;
  Waiter changed;  // an attempt has ended, or the clock's time has come
};

// One attempt, as a task of the race's group: it only records the outcome
// and wakes the race.
awaitable<void> Connect(std::shared_ptr<Race> race, size_t index) {
  Attempt& attempt = *race->attempts[index];
  auto [ec] = co_await attempt.socket.async_connect(attempt.endpoint, kUseTuple);
  // A socket closed by the race itself reports an abort; it lost anyway.
  attempt.state = ec ? AttemptState::kFailed : AttemptState::kConnected;
  attempt.error = ec;
  race->changed.Notify();
}

void Start(TaskGroup& group, const std::shared_ptr<Race>& race, size_t index) {
  race->attempts[index]->state = AttemptState::kConnecting;
  group.Spawn("connection attempt", Connect(race, index), [race, index] {
    // Only a bug gets here: the attempt counts as cut short.
    race->attempts[index]->state = AttemptState::kFailed;
    race->attempts[index]->error = asio::error::operation_aborted;
    race->changed.Notify();
  });
}

bool Connecting(const Race& race) {
  return std::any_of(race.attempts.begin(), race.attempts.end(),
                     [](auto& a) { return a->state == AttemptState::kConnecting; });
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

  TaskGroup group(ex);
  asio::steady_timer clock(ex);  // the next attempt's start, or the deadline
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
    if (started == count && !Connecting(*race)) {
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
      Start(group, race, started++);
      nextStart = now + stagger;
      continue;
    }
    // Until an attempt ends or the clock's time comes, whichever is first.
    clock.expires_at(started < count ? std::min(nextStart, deadline) : deadline);
    clock.async_wait([race](boost::system::error_code ec) {
      if (!ec) race->changed.Notify();
    });
    co_await race->changed.async_wait(kUseTuple);
    clock.cancel();
  }

  // Close every other socket: a connect still under way ends with an abort.
  // Then join the attempts, whatever cancels this call meanwhile.
  for (auto& attempt : race->attempts) {
    if (attempt.get() == winner) continue;
    boost::system::error_code ignored;
    attempt->socket.close(ignored);
  }
  co_await group.Join();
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
