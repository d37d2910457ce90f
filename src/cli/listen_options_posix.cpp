// Implements the listener's address option on POSIX systems: SO_REUSEADDR
// allows binding over connections in TIME_WAIT, never over a listener.
#include "cli/listen_options.h"

namespace kestrel::cli {

void SetListenAddressOptions(asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
}

}  // namespace kestrel::cli
