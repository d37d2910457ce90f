// Implements the classification of accept failures and the back-off between
// accepts while the process is short of descriptors or memory.
#include "proxy/accept_backoff.h"

#include <algorithm>

namespace kestrel::proxy {

bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  // Asio's names cover both platforms' codes; the system-wide descriptor
  // limit has only the portable condition.
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

std::chrono::milliseconds AcceptBackoff::Next() {
  delay_ = delay_.count() == 0 ? kFirst : std::min(delay_ * 2, kMost);
  return delay_;
}

}  // namespace kestrel::proxy
