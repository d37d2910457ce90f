// Implements the date-and-time-stamped loggers.
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace kestrel {

Logger::Logger(int fd, std::string prefix) : fd_(fd), prefix_(std::move(prefix)) {}

std::string LogTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &local);
  return buf;
}

void Logger::Log(std::string_view text) const {
  std::string line = LogTimestamp();
  line += prefix_;
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  // One write per line keeps lines from several writers whole; the lock
  // covers the rare short write to a pipe.
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

Logger& StdLogger() {
  static Logger logger(2);
  return logger;
}

}  // namespace kestrel
