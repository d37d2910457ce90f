// Implements the log line writer with write(2).
#include "base/log_output.h"

#include <unistd.h>

#include <cerrno>

namespace kestrel {

LogWriteResult WriteLogLineTo(int fd, std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN ? LogWriteResult::kOk : LogWriteResult::kGone;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return LogWriteResult::kOk;
}

}  // namespace kestrel
