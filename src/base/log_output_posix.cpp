// Implements the log line writer with write(2).
#include "base/log_output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace kestrel {

LogWriteResult WriteLogLineTo(int fd, std::string_view line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    switch (errno) {
      case EINTR:
        continue;
      case EAGAIN:
#if EWOULDBLOCK != EAGAIN
      case EWOULDBLOCK:
#endif
      {
        // Someone else made the shared descriptor non-blocking: wait for room.
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      case EPIPE:
      case EBADF:
        return LogWriteResult::kGone;
      default:
        // The line is lost (a full disk, say); later lines may still get through.
        return LogWriteResult::kOk;
    }
  }
  return LogWriteResult::kOk;
}

}  // namespace kestrel
