// Helpers shared by the sslvpn tests: an in-process gateway simulator on a
// free loopback port, and the coroutine runner.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/asio.h"
#include "base/ip.h"
#include "gateway_sim/gateway_sim.h"
#include "test_util/run_coro.h"

namespace kestrel::testing {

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
