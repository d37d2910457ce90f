// The fair coroutine lock: turns in call order, a waiter cancelled before its
// turn, and a cancellation that arrives as the lock is handed over.
#include "base/async_mutex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util/run_coro.h"

namespace kestrel {
namespace {

// Lockers that record what their Lock gave and keep the lock until told.
struct Lockers {
  asio::io_context io;
  AsyncMutex mu;
  std::vector<std::string> order;  // "name" on taking the lock, "name: error" on failing
  std::vector<asio::cancellation_signal> signals = std::vector<asio::cancellation_signal>(8);

  void Start(const std::string& name, size_t slot) {
    asio::co_spawn(io, Lock(this, name),
                   asio::bind_cancellation_slot(signals[slot].slot(),
                                                [](std::exception_ptr e) { EXPECT_FALSE(e); }));
  }
  static awaitable<void> Lock(Lockers* self, std::string name) {
    Error err = co_await self->mu.Lock();
    self->order.push_back(err ? name + ": " + err.message() : name);
  }
};

TEST(AsyncMutexTest, TurnsInCallOrderAndACancelledWaiterLeavesNoTrace) {
  Lockers l;
  l.Start("first", 0);
  testing::RunReady(l.io);
  l.Start("second", 1);
  l.Start("third", 2);
  l.Start("fourth", 3);
  testing::RunReady(l.io);
  l.signals[2].emit(asio::cancellation_type::terminal);
  testing::RunReady(l.io);
  EXPECT_EQ(l.order, (std::vector<std::string>{"first", "third: context canceled"}));
  for (int i = 0; i < 3; ++i) {
    l.mu.Unlock();
    testing::RunReady(l.io);
  }
  EXPECT_EQ(l.order,
            (std::vector<std::string>{"first", "third: context canceled", "second", "fourth"}));
  // The last holder's unlock leaves it free: the next locker takes it at once.
  l.Start("fifth", 4);
  testing::RunReady(l.io);
  EXPECT_EQ(l.order.back(), "fifth");
}

TEST(AsyncMutexTest, CancellationAsTheLockIsHandedOverLeavesTheWaiterHoldingIt) {
  Lockers l;
  l.Start("holder", 0);
  l.Start("waiter", 1);
  testing::RunReady(l.io);
  // Both before the waiter runs again: its wait has ended as cancelled, but
  // the lock is already its own.
  l.signals[1].emit(asio::cancellation_type::terminal);
  l.mu.Unlock();
  testing::RunReady(l.io);
  EXPECT_EQ(l.order, (std::vector<std::string>{"holder", "waiter"}));
  l.Start("later", 2);
  testing::RunReady(l.io);
  EXPECT_EQ(l.order.size(), 2u);  // still held by the waiter
  l.mu.Unlock();
  testing::RunReady(l.io);
  EXPECT_EQ(l.order.back(), "later");
}

}  // namespace
}  // namespace kestrel
