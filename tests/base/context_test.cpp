#include "base/context.h"

#include <gtest/gtest.h>

#include <future>

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

TEST(ContextTest, CancelPropagatesToChildrenOnce) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  int calls = 0;
  auto reg = grandchild.OnDone([&] { ++calls; });
  EXPECT_FALSE(grandchild.done());
  root.Cancel();
  root.Cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().Is(ErrorKind::kCanceled));
  EXPECT_EQ(calls, 1);
}

TEST(ContextTest, ChildCancelLeavesParentLive) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  child.Cancel();
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(root.err());
}

TEST(ContextTest, DroppedRegistrationDoesNotFire) {
  Context root = Context::Background();
  int calls = 0;
  {
    auto reg = root.OnDone([&] { ++calls; });
  }
  // A callback that drops a later registration stops it from running.
  auto second = std::make_unique<Context::Registration>();
  auto first = root.OnDone([&] { second.reset(); });
  *second = root.OnDone([&] { ++calls; });
  root.Cancel();
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, DeadlineEndsWithTimeout) {
  asio::io_context io;
  Context ctx = Context::Background().WithTimeout(io.get_executor(), 10ms);
  auto fut = asio::co_spawn(io, ctx.Wait(), asio::use_future);
  io.run_for(2s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().Is(ErrorKind::kTimeout));
  EXPECT_FALSE(ctx.err().Is(ErrorKind::kCanceled));
}

TEST(ContextTest, CancelAbortsPendingAsioOperation) {
  asio::io_context io;
  Context ctx = Context::Background();
  auto op = [&]() -> awaitable<boost::system::error_code> {
    asio::steady_timer t(io, 1h);
    CancelOnDone guard(ctx);
    auto [ec] = co_await t.async_wait(asio::bind_cancellation_slot(guard.slot(), kUseTuple));
    co_return ec;
  };
  auto fut = asio::co_spawn(io, op(), asio::use_future);
  asio::post(io, [&] { ctx.Cancel(); });
  io.run_for(2s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fut.get(), asio::error::operation_aborted);
}

TEST(ContextTest, WaitRacesWithOr) {
  asio::io_context io;
  Context ctx = Context::Background();
  auto op = [&]() -> awaitable<size_t> {
    asio::steady_timer t(io, 1h);
    auto r = co_await (t.async_wait(kUseTuple) || ctx.Wait());
    co_return r.index();
  };
  auto fut = asio::co_spawn(io, op(), asio::use_future);
  asio::post(io, [&] { ctx.Cancel(); });
  io.run_for(2s);
  ASSERT_EQ(fut.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fut.get(), 1u);
}

}  // namespace
}  // namespace kestrel
