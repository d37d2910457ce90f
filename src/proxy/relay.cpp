// Implements the two-way relay of a SOCKS5 connection and its adaptive stream copy.
#include "proxy/relay.h"

#include <array>
#include <optional>

#include "base/task_failure.h"

namespace kestrel::proxy {
namespace {

// A read that fills its buffer suggests that more is waiting, so the next
// read goes to a large heap buffer for throughput. A read that does not fill
// it has drained what the source had buffered; unless more has arrived
// meanwhile, the next read may wait for a long time: it uses the small
// buffer in the copy's coroutine frame and the large one is given back. So a
// quiet relay holds only its two small buffers, and a busy one keeps its
// large buffer instead of alternating with small reads (and small writes).
constexpr size_t kSmallBuffer = 1024;
constexpr size_t kLargeBuffer = 64 * 1024;

// Shared by the two directions, which may end in either order.
struct RelayState {
  std::shared_ptr<Conn> client;
  std::shared_ptr<Conn> dest;
  std::optional<Error> first;

  // Records one direction's result. The first one decides, and closing both
  // connections makes the other direction's pending read or write fail.
  void Finish(Error err) {
    if (first) return;
    first = std::move(err);
    dest->Close();
    client->Close();
  }
};

// Destination to client, as a task of its own.
awaitable<void> copyBack(std::shared_ptr<RelayState> s) {
  Error err = co_await CopyStream(*s->dest, *s->client);
  if (s->client->CanCloseWrite()) s->client->CloseWrite();
  s->Finish(std::move(err));
}

}  // namespace

awaitable<Error> CopyStream(Conn& src, Conn& dst) {
  std::array<char, kSmallBuffer> small;
  std::unique_ptr<char[]> large;
  for (;;) {
    const asio::mutable_buffer buf =
        large ? asio::buffer(large.get(), kLargeBuffer) : asio::buffer(small);
    Result<size_t> n = co_await src.ReadSome(buf);
    if (!n.ok()) {
      Error err = n.error();
      co_return err.kind() == ErrorKind::kEof ? Error() : err;
    }
    if (Error err = co_await WriteAll(dst, asio::buffer(buf.data(), *n))) co_return err;
    if (*n < buf.size()) {
      if (large && src.Available() == 0) large.reset();
    } else if (!large) {
      large = std::make_unique_for_overwrite<char[]>(kLargeBuffer);
    }
  }
}

awaitable<Error> Relay(std::shared_ptr<Conn> client, std::shared_ptr<Conn> dest) {
  auto s = std::make_shared<RelayState>(RelayState{client, dest, std::nullopt});
  const auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, copyBack(s), [s](std::exception_ptr e) {
    if (!e) return;
    // Only a bug gets here; end the relay rather than leave it half-running.
    LogTaskFailure("SOCKS5 relay task", e);
    s->Finish(Error("relay task failed"));
  });

  Error err = co_await CopyStream(*client, *dest);
  if (dest->CanCloseWrite()) dest->CloseWrite();
  s->Finish(std::move(err));

  Error first = *s->first;
  if (first && !first.Is(ErrorKind::kClosed)) co_return first;
  co_return Error();
}

}  // namespace kestrel::proxy
