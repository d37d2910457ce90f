// Runs a coroutine to completion on a test's io_context with a time limit, so
// that a hang fails the test instead of blocking the suite.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "base/asio.h"

namespace kestrel::testing {

/// A coroutine spawned on an io_context whose result is collected when it
/// ends. Unlike use_future it also takes results that have no default value
/// (such as Result<T>).
template <class T>
class Spawned {
 public:
  Spawned(asio::io_context& io, awaitable<T> coro) : state_(std::make_shared<State>()) {
    std::shared_ptr<State> st = state_;
    asio::co_spawn(io, Wrap(std::move(coro), st), [st](std::exception_ptr e) {
      st->exception = e;
      st->done = true;
    });
  }
  bool ready() const { return state_->done; }
  /// The result; rethrows what the coroutine threw. Only once ready().
  T get() {
    if (state_->exception) std::rethrow_exception(state_->exception);
    if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
  }

 private:
  struct Empty {};
  struct State {
    bool done = false;
    std::exception_ptr exception;
    std::optional<std::conditional_t<std::is_void_v<T>, Empty, T>> value;
  };
  static awaitable<void> Wrap(awaitable<T> coro, std::shared_ptr<State> st) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(coro);
    } else {
      st->value.emplace(co_await std::move(coro));
    }
  }
  std::shared_ptr<State> state_;
};

/// Spawns `coro` on `io` and runs `io` until it finishes. Fails the test and
/// throws when it has not finished within `limit`.
template <class T>
T RunCoro(asio::io_context& io, awaitable<T> coro,
          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  Spawned<T> spawned(io, std::move(coro));
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!spawned.ready() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  if (!spawned.ready()) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("coroutine did not finish in time");
  }
  return spawned.get();
}

/// Runs every handler that is ready on `io`, and those they make ready, until
/// none is left; waits for no timer. Deterministic where nothing depends on
/// the clock (in-memory connections).
inline void RunReady(asio::io_context& io) {
  do {
    io.restart();
  } while (io.poll() > 0);
}

/// Runs `io` until `done()` holds or `limit` passes; true when it holds.
inline bool RunUntil(asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
  return done();
}

/// `op`, or nullopt when it has not finished within `d` (it is then cancelled
/// and awaited).
template <class T>
awaitable<std::optional<T>> WithTimeout(awaitable<T> op, std::chrono::milliseconds d) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

}  // namespace kestrel::testing
