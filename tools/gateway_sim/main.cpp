// The kestrel-gateway-sim entry point: parses flags, starts the simulator and
// runs it until SIGINT or SIGTERM.
#include <cstdio>
#include <iostream>

#include "base/ip.h"
#include "base/log.h"
#include "gateway_sim/gateway_sim.h"

int main(int argc, char** argv) {
  using namespace kestrel;
  std::vector<std::string> args(argv + 1, argv + argc);
  Result<sim::ParsedArgs> parsed = sim::ParseSimArgs(args);
  if (!parsed) {
    std::cerr << parsed.error().message() << "\n" << sim::SimUsage(argv[0]);
    return 2;
  }
  if (parsed->help) {
    std::cerr << sim::SimUsage(argv[0]);
    return 0;
  }
  asio::io_context io;
  Result<std::unique_ptr<sim::GatewaySim>> gateway =
      sim::GatewaySim::Start(io, std::move(parsed->options));
  if (!gateway) {
    StdLogger().Log("kestrel-gateway-sim: " + gateway.error().message());
    return 1;
  }
  asio::ip::tcp::endpoint ep = (*gateway)->endpoint();
  // Scripts that asked for port 0 read the real one from this line.
  std::cout << "listening on " << JoinHostPort(ep.address().to_string(), std::to_string(ep.port()))
            << std::endl;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
  io.run();
  return 0;
}
