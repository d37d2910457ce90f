// Implements the listener's address option on Windows. SO_REUSEADDR there
// would let another process bind the same port (or fail on a busy one), so
// the socket takes the port exclusively; Windows already allows binding over
// connections in TIME_WAIT.
#include <winsock2.h>

#include "cli/listen_options.h"

namespace kestrel::cli {

void SetListenAddressOptions(asio::ip::tcp::acceptor& acceptor) {
  BOOL on = TRUE;
  ::setsockopt(acceptor.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&on), sizeof on);
}

}  // namespace kestrel::cli
