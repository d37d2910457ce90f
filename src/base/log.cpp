// Implements the date-and-time-stamped loggers.
#include "base/log.h"

#include <ctime>
#include <mutex>

#include "base/local_time.h"
#include "base/log_output.h"

namespace kestrel {

Logger::Logger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  const std::tm local = LocalTime(now);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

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
  // One write per line keeps lines from several writers whole; the lock
  // covers the rare short write to a pipe.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  WriteLogLineTo(fd_, line);
}

Logger& StdLogger() {
  static Logger logger(2);
  return logger;
}

}  // namespace kestrel
