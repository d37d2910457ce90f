// The kestrel-proxy under test: the native build, or the Windows build run
// through Wine when KESTREL_PROXY_EXE names its executable.
#pragma once

#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace kestrel::testing {

inline std::string ProxyExeUnderWine() {
  const char* exe = std::getenv("KESTREL_PROXY_EXE");
  return exe ? exe : "";
}

inline bool ProxyUnderWine() { return !ProxyExeUnderWine().empty(); }

/// The command line that starts the proxy with `args`.
inline std::vector<std::string> ProxyCommand(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv;
  if (ProxyUnderWine()) {
    argv = {"/usr/bin/wine", ProxyExeUnderWine()};  // started without a PATH search
  } else {
    argv = {KESTREL_PROXY_BIN};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

/// What the build under test reports as its system in the portal's form.
inline std::string ProxySystemVersion() {
  return ProxyUnderWine() ? "Linux-windows-386" : "Linux-linux-amd64";
}

/// The signal that asks the proxy to terminate. Under Wine SIGTERM ends a
/// Windows program outright, so the interrupt stands in (the Windows
/// termination events are tested at their seam).
inline int TerminationSignal() { return ProxyUnderWine() ? SIGINT : SIGTERM; }

}  // namespace kestrel::testing
