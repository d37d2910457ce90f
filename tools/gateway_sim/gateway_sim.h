// The gateway simulator: a TLS server on loopback that dispatches each
// connection to the portal or the packet tunnel.
#pragma once

#include <memory>

#include "base/asio.h"
#include "base/result.h"
#include "gateway_sim/sim_state.h"

namespace kestrel::sim {

class GatewaySim {
 public:
  /// Loads or generates the certificate, listens on options.listen and
  /// starts accepting on `io`. Errors name the failed step.
  static Result<std::unique_ptr<GatewaySim>> Start(asio::io_context& io, SimOptions options);
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  /// The address actually bound (the real port when 0 was asked for).
  asio::ip::tcp::endpoint endpoint() const;
  /// Options, issued cookies and what has been received.
  SimState& state();
  /// Stops accepting; sessions in progress run on.
  void Stop();

  struct Shared;

 private:
  explicit GatewaySim(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrel::sim
