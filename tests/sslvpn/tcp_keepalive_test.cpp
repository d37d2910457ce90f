// Tests of the keep-alive and dead-path settings on a real loopback
// connection; they run on both platforms (the Linux values are read back in
// the dial's socket-option test).
#include "sslvpn/tcp_keepalive.h"

#include <gtest/gtest.h>

namespace kestrel::sslvpn {
namespace {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

TEST(TcpKeepAliveTest, AppliesToAConnectedSocketAndFailsOnAClosedOne) {
  asio::io_context io;
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();

  Error err = SetKeepAlive(client, 30s, 45s);
  EXPECT_FALSE(err) << err.message();
  asio::socket_base::keep_alive keepAlive;
  client.get_option(keepAlive);
  EXPECT_TRUE(keepAlive.value());
  // The connection still carries data.
  const char byte = 'k';
  char got = 0;
  asio::write(client, asio::buffer(&byte, 1));
  asio::read(server, asio::buffer(&got, 1));
  EXPECT_EQ(got, byte);

  client.close();
  err = SetKeepAlive(client, 30s, 45s);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("set TCP keep-alive", 0), 0u) << err.message();
}

}  // namespace
}  // namespace kestrel::sslvpn
