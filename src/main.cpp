// The entry point: reads the flags and environment, runs once, and turns the
// result into the fatal line and the exit status.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/log.h"
#include "base/open_file_limit.h"
#include "cli/options.h"
#include "cli/run.h"

int main(int argc, char** argv) {
  using kestrel::cli::ParsedCommandLine;
  std::vector<std::string> args(argv + 1, argv + argc);
  ParsedCommandLine parsed = kestrel::cli::ParseCommandLine(
      argc > 0 ? argv[0] : "kestrel-proxy", args, [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
      });
  if (parsed.status != ParsedCommandLine::Status::kRun) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    return parsed.status == ParsedCommandLine::Status::kHelp ? 0 : 2;
  }

  // Every SOCKS5 client holds a descriptor; the usual soft limit of 1024
  // would make accept fail, which ends the run.
  kestrel::RaiseOpenFileLimit();

  const kestrel::cli::options& o = parsed.opts;
  kestrel::asio::io_context io(1);
  kestrel::Error result;
  kestrel::asio::co_spawn(
      io,
      kestrel::cli::run(io, o.gateway, o.serverName, o.listen, o.username, o.password, o.insecure,
                        o.timeout),
      [&](std::exception_ptr ep, kestrel::Error err) {
        if (ep) std::rethrow_exception(ep);
        result = std::move(err);
        // The runner has waited for every task it started; whatever else is
        // still queued (a timer's last wake-up) is not worth running.
        io.stop();
      });
  io.run();
  if (result) {
    kestrel::StdLogger().Log("kestrel-proxy: " + result.message());
    return 1;
  }
  return 0;
}
