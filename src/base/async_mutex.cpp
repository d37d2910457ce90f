// Implements the fair coroutine lock: each waiting locker has a turn with a
// Waiter, and Unlock grants the first turn before it wakes it.
#include "base/async_mutex.h"

#include <algorithm>

#include "base/waiter.h"

namespace kestrel {

struct AsyncMutex::Turn {
  explicit Turn(const asio::any_io_executor& ex) : waiter(ex) {}
  Waiter waiter;
  bool granted = false;
};

awaitable<Error> AsyncMutex::Lock() {
  if (!locked_) {
    locked_ = true;
    co_return Error();
  }
  auto turn = std::make_shared<Turn>(co_await asio::this_coro::executor);
  turns_.push_back(turn);
  while (!turn->granted) {
    auto [ec] = co_await turn->waiter.async_wait(kUseTuple);
    // A cancellation that arrives as the lock is handed over loses: the
    // caller holds the lock and must unlock it.
    if (ec && !turn->granted) {
      turns_.erase(std::find(turns_.begin(), turns_.end(), turn));
      co_return Error::Canceled();
    }
  }
  co_return Error();
}

void AsyncMutex::Unlock() {
  if (turns_.empty()) {
    locked_ = false;
    return;
  }
  std::shared_ptr<Turn> next = std::move(turns_.front());
  turns_.pop_front();
  next->granted = true;
  next->waiter.Notify();
}

}  // namespace kestrel
