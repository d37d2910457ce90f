// Loggers that write date-and-time-stamped lines to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kestrel {

/// Takes one finished line (time stamp, prefix, text and line feed).
using LogSink = std::function<void(std::string_view line)>;

/// Writes "YYYY/MM/DD HH:MM:SS " + prefix + text + "\n" (local time) as one
/// whole line. Control characters in `text` (but a final line feed) are
/// written as \xNN, so each call gives exactly one line. Safe to use from any
/// thread.
class Logger {
 public:
  /// A logger for standard error: through the StdLogQueue while one exists
  /// (the caller never blocks), else written at once with one write per line.
  explicit Logger(std::string prefix = "");
  /// A logger that hands its lines to `sink`.
  Logger(LogSink sink, std::string prefix);
  void Log(std::string_view text) const;

 private:
  LogSink sink_;  // empty for standard error
  std::string prefix_;
};

/// The process-wide standard logger (standard error, no prefix).
Logger& StdLogger();

}  // namespace kestrel
