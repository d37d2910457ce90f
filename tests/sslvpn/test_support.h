// Helpers shared by the sslvpn tests: running a coroutine to completion with
// a time limit, and an in-process gateway simulator on a free loopback port.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/asio.h"
#include "base/ip.h"
#include "gateway_sim/gateway_sim.h"

namespace kestrel::testing {

/// Runs `aw` on `io` until it finishes or `limit` passes; a hang fails the
/// test instead of blocking.
template <class T>
T RunFor(asio::io_context& io, awaitable<T> aw,
         std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // use_future needs a default-constructible value; Result<T> has none.
  auto wrap = [](awaitable<T> inner) -> awaitable<std::optional<T>> {
    co_return co_await std::move(inner);
  };
  std::future<std::optional<T>> fut = asio::co_spawn(io, wrap(std::move(aw)), asio::use_future);
  auto end = std::chrono::steady_clock::now() + limit;
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < end) {
    io.restart();
    io.run_one_for(std::chrono::milliseconds(50));
  }
  if (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    ADD_FAILURE() << "coroutine did not finish in time";
    throw std::runtime_error("coroutine did not finish in time");
  }
  return *fut.get();
}

/// A simulator listening on 127.0.0.1 with a free port, on the test's own
/// io_context.
inline std::unique_ptr<sim::GatewaySim> StartSim(asio::io_context& io, sim::SimOptions options) {
  options.listen = "127.0.0.1:0";
  Result<std::unique_ptr<sim::GatewaySim>> gw = sim::GatewaySim::Start(io, std::move(options));
  if (!gw) throw std::runtime_error("start simulator: " + gw.error().message());
  return std::move(gw).value();
}

/// "127.0.0.1:<port>" of a running simulator.
inline std::string SimAddress(const sim::GatewaySim& gw) {
  return "127.0.0.1:" + std::to_string(gw.endpoint().port());
}

}  // namespace kestrel::testing
