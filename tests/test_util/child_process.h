// Starts a real program for end-to-end tests, captures its standard output
// and standard error, and waits for it with a time limit. Its standard input
// is an empty pipe. KESTREL_TEST_TIME_SCALE=N makes every limit N times longer
// (for machines that run everything many times slower; see the .cpp file).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::testing {

class ChildProcess {
 public:
  /// Starts argv[0] with the given arguments. `env` entries ("NAME=value")
  /// are added to (or replace in) the test's own environment; names listed in
  /// `unset` are removed from it.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& env = {},
                                             const std::vector<std::string>& unset = {});
  ~ChildProcess();  // kills the process if it still runs

  int pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  /// Waits until `needle` appears in standard error (or standard output).
  bool WaitForStderr(const std::string& needle, std::chrono::milliseconds limit) const;
  bool WaitForStdout(const std::string& needle, std::chrono::milliseconds limit) const;
  void Signal(int sig) const;
  /// Standard error as a pipe that nobody reads or that nobody holds:
  /// PauseStderr stops reading it (a read under way still completes) until
  /// ResumeStderr; CloseStderr closes its read end for good. Wait resumes it.
  void PauseStderr();
  void ResumeStderr();
  void CloseStderr();
  /// Sets the capacity of the standard error pipe (at least a page).
  bool SetStderrPipeSize(int bytes);
  /// The exit status, or 128 + signal number; nullopt when the limit passed.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  ChildProcess() = default;
  bool WaitFor(const std::string& needle, std::chrono::milliseconds limit, bool err) const;
  int pid_ = -1;
  std::string name_;  // the program and its first argument, for messages
  int inFd_ = -1;  // the write end of standard input, kept open and unused
  int errFd_ = -1;
  bool errPaused_ = false;  // under mu_
  bool errCloseAsked_ = false;  // under mu_
  bool errClosed_ = false;       // under mu_
  std::optional<int> status_;
  mutable std::mutex mu_;
  std::string out_, err_;
  std::thread outReader_, errReader_;
};

/// A test's time limit for a wait, stretched by KESTREL_TEST_TIME_SCALE when
/// set (ChildProcess applies it to its own waits).
std::chrono::milliseconds Scaled(std::chrono::milliseconds limit);

/// Lines of `text` with the leading "YYYY/MM/DD HH:MM:SS " of each log line removed.
std::vector<std::string> StripLogTimestamps(const std::string& text);

}  // namespace kestrel::testing
