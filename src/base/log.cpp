// Implements the date-and-time-stamped loggers.
#include "base/log.h"

#include <mutex>

#include "base/log_output.h"
#include "base/log_queue.h"
#include "base/log_timestamp.h"

namespace kestrel {

Logger::Logger(std::string prefix) : prefix_(std::move(prefix)) {}

Logger::Logger(LogSink sink, std::string prefix)
    : sink_(std::move(sink)), prefix_(std::move(prefix)) {}

void Logger::Log(std::string_view text) const {
  std::string line = LogTimestamp();
  line += prefix_;
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // Log lines carry text from outside (host names from SOCKS clients, the
  // gateway's messages): control characters are written escaped, so that
  // nobody can end a line early and forge the next one.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      line += "\\x";
      line += kHex[u >> 4];
      line += kHex[u & 0xF];
    } else {
      line += c;
    }
  }
  line += '\n';
  if (sink_) {
    sink_(line);
    return;
  }
  if (PushToStdLogQueue(line)) return;
  // No queue (a tool, a test): written here and now. The lock keeps lines
  // whole when a short write to a pipe needs a second one.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  WriteLogLine(line);
}

Logger& StdLogger() {
  static Logger logger;
  return logger;
}

}  // namespace kestrel
