// Implements the TCP dial through the user-space stack that DialContext and
// the DNS dialer share.
#include "netstack/tcp_dial.h"

#include "netstack/tcp_conn.h"

namespace kestrel::netstack {

awaitable<Result<std::unique_ptr<Conn>>> DialTcp(Context ctx, IPAddr addr, uint16_t port) {
  if (!addr.IsV4()) co_return Error("DialTcp requires an IPv4 address, got " + addr.ToString());
  if (ctx.done()) co_return ctx.err();
  auto conn = std::make_unique<TcpConn>(co_await asio::this_coro::executor);
  if (Error err = co_await conn->Connect(ctx, addr, port)) co_return err;
  co_return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace kestrel::netstack
