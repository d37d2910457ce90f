// The entry point: reads the flags and environment, runs once, and turns the
// result into the fatal line and the exit status. A console window made for
// this run alone stays open after a failure until Enter is pressed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/log.h"
#include "base/log_queue.h"
#include "base/process_setup.h"
#include "base/task_failure.h"
#include "base/wipe.h"
#include "cli/command_line.h"
#include "cli/console_pause.h"
#include "cli/options.h"
#include "cli/run.h"

namespace {

// Runs the program once and returns its exit status, with every log line
// written out.
int RunOnce(int argc, char** argv) {
  using kestrel::cli::ParsedCommandLine;
  std::vector<std::string> words = kestrel::cli::CommandLineWords(argc, argv);
  std::string program = words.empty() ? "kestrel-proxy" : words.front();
  std::vector<std::string> args(words.begin() + (words.empty() ? 0 : 1), words.end());
  ParsedCommandLine parsed = kestrel::cli::ParseCommandLine(
      program, args, [](const char* name) { return kestrel::cli::EnvironmentVariable(name); });
  if (parsed.status != ParsedCommandLine::Status::kRun) {
    std::fwrite(parsed.output.data(), 1, parsed.output.size(), stderr);
    return parsed.status == ParsedCommandLine::Status::kHelp ? 0 : 2;
  }

  // From here on a log line never waits for standard error to take it.
  kestrel::StdLogQueue logQueue;

  kestrel::asio::io_context io(1);
  kestrel::Error result;
  kestrel::asio::co_spawn(
      io,
      kestrel::cli::run(io, std::move(parsed.opts)),
      [&](std::exception_ptr ep, kestrel::Error err) {
        if (ep) {
          kestrel::LogTaskFailure("runner", ep);
          err = kestrel::Error("runner failed");
        }
        result = std::move(err);
        // The runner has waited for every task it started; whatever else is
        // still queued (a timer's last wake-up) is not worth running.
        io.stop();
      });
  // The runner took the password; wipe what its move left behind.
  kestrel::WipeString(parsed.opts.password);
  io.run();
  if (result) {
    kestrel::StdLogger().Log("kestrel-proxy: " + result.message());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kestrel::PrepareProcess();
  const int status = RunOnce(argc, argv);
  if (kestrel::cli::ShouldPauseBeforeExit(kestrel::cli::ReadConsoleFacts(), status)) {
    kestrel::cli::PauseUntilEnter();
  }
  return status;
}
