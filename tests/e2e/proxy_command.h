// The kestrel-proxy under test: the native build, or the Windows build run
// through Wine when KESTREL_PROXY_EXE names its executable.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kestrel::testing {

inline std::string ProxyExeUnderWine() {
  const char* exe = std::getenv("KESTREL_PROXY_EXE");
  return exe ? exe : "";
}

inline bool ProxyUnderWine() { return !ProxyExeUnderWine().empty(); }

/// Whether the executable under Wine is a 64-bit one (the windows-x64 preset,
/// for hosts that cannot run 32-bit code): the machine field of its PE header.
inline bool ProxyExeIs64Bit() {
  std::ifstream f(ProxyExeUnderWine(), std::ios::binary);
  unsigned char dos[0x40] = {};
  if (!f.read(reinterpret_cast<char*>(dos), sizeof dos)) return false;
  const uint32_t pe = dos[0x3c] | dos[0x3d] << 8 | dos[0x3e] << 16 | uint32_t{dos[0x3f]} << 24;
  unsigned char machine[2] = {};
  f.seekg(pe + 4);
  if (!f.read(reinterpret_cast<char*>(machine), sizeof machine)) return false;
  return (machine[0] | machine[1] << 8) == 0x8664;
}

/// The command line that starts the proxy with `args`.
inline std::vector<std::string> ProxyCommand(const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv;
  if (ProxyUnderWine()) {
    // Started without a PATH search; 64-bit Wine's own loader for a 64-bit
    // executable, where the generic one may try 32-bit Wine first.
    argv = {ProxyExeIs64Bit() ? "/usr/lib/wine/wine64" : "/usr/bin/wine", ProxyExeUnderWine()};
  } else {
    argv = {KESTREL_PROXY_BIN};
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

/// What the build under test reports as its system in the portal's form. The
/// native proxy comes from the same build as this test, so it has the test's
/// own architecture (the 32-bit Linux build reports 386).
inline std::string ProxySystemVersion() {
  if (!ProxyUnderWine()) return sizeof(void*) == 4 ? "Linux-linux-386" : "Linux-linux-amd64";
  return ProxyExeIs64Bit() ? "Linux-windows-amd64" : "Linux-windows-386";
}

/// The signal that asks the proxy to terminate. Under Wine SIGTERM ends a
/// Windows program outright, so the interrupt stands in (the Windows
/// termination events are tested at their seam).
inline int TerminationSignal() { return ProxyUnderWine() ? SIGINT : SIGTERM; }

}  // namespace kestrel::testing
