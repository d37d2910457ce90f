// Implements SimProcess: starts the simulator on port 0 and reads the port
// from its "listening on host:port" line.
#include "test_util/sim_process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kestrel::testing {

// Launches the simulator as a child process, waits up to ten seconds for its first line of output
// and cuts the listening address out of it, recording a test failure and returning null if that
// goes wrong.
std::unique_ptr<SimProcess> SimProcess::Start(const std::string& binary,
                                              const std::vector<std::string>& extraArgs) {
  std::vector<std::string> argv = {binary, "-listen", "127.0.0.1:0", "-account",
                                   std::string(kSimUser) + ":" + kSimPassword};
  argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
  auto sim = std::make_unique<SimProcess>();
  sim->child = ChildProcess::Start(argv);
  if (!sim->child || !sim->child->WaitForStdout("\n", std::chrono::seconds(10))) {
    ADD_FAILURE() << "kestrel-gateway-sim did not start: "
                  << (sim->child ? sim->child->Stderr() : std::string("no process"));
    return nullptr;
  }
  const std::string out = sim->child->Stdout();
  const std::string prefix = "listening on ";
  size_t at = out.find(prefix);
  if (at == std::string::npos) {
    ADD_FAILURE() << "kestrel-gateway-sim said: " << out << sim->child->Stderr();
    return nullptr;
  }
  size_t end = out.find('\n', at);
  sim->address = out.substr(at + prefix.size(), end - at - prefix.size());
  return sim;
}

}  // namespace kestrel::testing
