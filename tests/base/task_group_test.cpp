// The task group: cancellation that reaches tasks before and while they wait,
// a task that throws, an owner that is cancelled while tasks still run, and
// the first end cut short by a context.
#include "base/task_group.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/log.h"
#include "base/waiter.h"
#include "test_util/run_coro.h"

namespace kestrel {
namespace {

using namespace std::chrono_literals;
using testing::RunCoro;
using testing::RunUntil;

// Lines of the standard logger while it lives.
struct CapturedLog {
  CapturedLog() : saved(StdLogger()) {
    StdLogger() = Logger([this](std::string_view line) { lines.emplace_back(line); }, "");
  }
  ~CapturedLog() { StdLogger() = saved; }
  Logger saved;
  std::vector<std::string> lines;
};

// Waits an hour unless cancelled; `stopped` counts the tasks that saw the
// cancellation. The first parameter is what the task's frame holds, so that
// a test sees it freed.
awaitable<void> Sleeper(std::shared_ptr<int> /*held*/, int* stopped) {
  const asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (Cancelled(cs)) {
    ++*stopped;
    co_return;
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await timer.async_wait(kUseTuple);
  if (ec == asio::error::operation_aborted && Cancelled(cs)) ++*stopped;
}

TEST(TaskGroupTest, CancelAllReachesTasksBeforeAndWhileTheyWait) {
  asio::io_context io;
  CapturedLog log;
  auto alive = std::make_shared<int>(0);
  int stopped = 0;
  {
    TaskGroup group(io.get_executor(), TaskGroup::Stop::kByCancelAll);
    // Spawned from outside the loop: none has started when it is cancelled.
    for (int i = 0; i < 3; ++i) group.Spawn("sleeper", Sleeper(alive, &stopped));
    group.CancelAll();
    RunCoro(io, group.Join());
    EXPECT_EQ(stopped, 3);

    // Spawned by a coroutine, which may run them to their first wait at
    // once, and cancelled as soon as they were all spawned.
    auto owner = [&]() -> awaitable<void> {
      for (int i = 0; i < 3; ++i) group.Spawn("sleeper", Sleeper(alive, &stopped));
      group.CancelAll();
      co_await group.Join();
    };
    RunCoro(io, owner());
    EXPECT_EQ(stopped, 6);
    EXPECT_EQ(group.running(), 0u);
  }
  testing::RunReady(io);
  EXPECT_EQ(alive.use_count(), 1);  // every task's frame is gone
  EXPECT_TRUE(log.lines.empty());
}

TEST(TaskGroupTest, TaskThatThrowsIsLoggedReportedAndCountedAsEnded) {
  asio::io_context io;
  CapturedLog log;
  TaskGroup group(io.get_executor());
  int failures = 0;
  auto thrower = []() -> awaitable<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    throw std::runtime_error("boom");
  };
  Waiter release(io.get_executor());
  auto waiting = [](Waiter* w) -> awaitable<void> { co_await w->async_wait(kUseTuple); };
  group.Spawn("the thrower", thrower(), [&] { ++failures; });
  group.Spawn("waiting task", waiting(&release));

  // The first end is the thrower's; the other task goes on until released.
  auto [ec] = RunCoro(io, group.async_wait_first(kUseTuple));
  EXPECT_FALSE(ec);
  EXPECT_EQ(failures, 1);
  EXPECT_EQ(group.running(), 1u);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("the thrower failed: boom"), std::string::npos) << log.lines[0];

  release.Notify();
  RunCoro(io, group.Join());
  EXPECT_EQ(group.running(), 0u);
  EXPECT_EQ(log.lines.size(), 1u);
}

TEST(TaskGroupTest, CancelledOwnerStillJoinsTaskThatEndsLater) {
  asio::io_context io;
  std::vector<std::string> order;
  // Not cancelled with its owner: it ends on its own, 50 ms on.
  auto late = [](std::vector<std::string>* order) -> awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    co_await timer.async_wait(kUseTuple);
    order->push_back("task ended");
  };
  auto owner = [&]() -> awaitable<void> {
    TaskGroup group(co_await asio::this_coro::executor);
    group.Spawn("late task", late(&order));
    co_await group.Join();
    order.push_back("owner returned");
  };
  asio::cancellation_signal cancelOwner;
  bool ownerDone = false;
  asio::co_spawn(io, owner(),
                 asio::bind_cancellation_slot(cancelOwner.slot(), [&](std::exception_ptr e) {
                   EXPECT_FALSE(e);
                   ownerDone = true;
                 }));
  asio::post(io, [&] { cancelOwner.emit(asio::cancellation_type::terminal); });
  ASSERT_TRUE(RunUntil(io, [&] { return ownerDone; }));
  EXPECT_EQ(order, (std::vector<std::string>{"task ended", "owner returned"}));
}

TEST(TaskGroupTest, WaitForFirstEndCutShortByContext) {
  asio::io_context io;
  Context ctx = Context::Background();
  int stopped = 0;
  TaskGroup group(io.get_executor(), TaskGroup::Stop::kByCancelAll);
  group.Spawn("sleeper", Sleeper(std::make_shared<int>(0), &stopped));
  auto owner = [&]() -> awaitable<boost::system::error_code> {
    CancelOnDone stop(ctx);
    auto [ec] =
        co_await group.async_wait_first(asio::bind_cancellation_slot(stop.slot(), kUseTuple));
    co_return ec;
  };
  testing::Spawned<boost::system::error_code> waiting(io, owner());
  testing::RunReady(io);
  ASSERT_FALSE(waiting.ready());
  ctx.Cancel();
  ASSERT_TRUE(RunUntil(io, [&] { return waiting.ready(); }));
  EXPECT_EQ(waiting.get(), asio::error::operation_aborted);
  EXPECT_EQ(group.running(), 1u);
  group.CancelAll();
  RunCoro(io, group.Join());
  EXPECT_EQ(stopped, 1);
}

}  // namespace
}  // namespace kestrel
