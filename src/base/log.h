// Loggers that write date-and-time-stamped lines to standard error.
#pragma once

#include <string>
#include <string_view>

namespace kestrel {

/// Writes "YYYY/MM/DD HH:MM:SS " + prefix + text + "\n" (local time) with a
/// single write per line. Control characters in `text` (but a final line feed)
/// are written as \xNN, so each call gives exactly one line. Safe to use from
/// any thread.
class Logger {
 public:
  explicit Logger(int fd = 2, std::string prefix = "");
  void Log(std::string_view text) const;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string prefix_;
};

/// The process-wide standard logger (standard error, no prefix).
Logger& StdLogger();

/// The current local date and time as "YYYY/MM/DD HH:MM:SS ".
std::string LogTimestamp();

}  // namespace kestrel
