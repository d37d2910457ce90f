// Implements the task group: each task gets a completion handler that logs an
// escaped exception, counts the task as ended and wakes the owner, and in a
// group that CancelAll stops, a cancellation slot of its own.
#include "base/task_group.h"

#include <exception>
#include <functional>
#include <list>
#include <vector>

#include "base/task_failure.h"

namespace kestrel {

struct TaskGroup::State {
  State(const asio::any_io_executor& e, Stop s) : ex(e), stop(s) {}
  const asio::any_io_executor ex;
  const Stop stop;
  size_t running = 0;
  size_t ended = 0;
  // The owner's wait, for the first end or for all of them. Made at the
  // first wait: a group whose owner never waits while its tasks run (a
  // relay whose two directions are both idle) carries none.
  std::unique_ptr<Waiter> waiter;
  // With Stop::kByCancelAll, one signal per running task. A task's
  // completion handler shares its signal, so the signal outlives the handler
  // that the task's coroutine installed in its slot, however late the
  // handler is destroyed.
  std::list<std::shared_ptr<asio::cancellation_signal>> signals;

  Waiter& OwnerWaiter() {
    if (!waiter) waiter = std::make_unique<Waiter>(ex);
    return *waiter;
  }

  // The last act of every task.
  void Ended(const char* name, const std::exception_ptr& e,
             const std::function<void()>* onFailure) {
    if (e) {
      LogTaskFailure(name, e);
      if (onFailure) (*onFailure)();
    }
    --running;
    ++ended;
    if (waiter) waiter->Notify();
  }
};

namespace {

// Cancellation reaches the task as error values: an operation it waits on
// ends with operation_aborted, and no later co_await throws because of it.
awaitable<void> RunTask(awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

}  // namespace

TaskGroup::TaskGroup(const asio::any_io_executor& ex, Stop stop)
    : state_(std::make_shared<State>(ex, stop)) {}

void TaskGroup::Spawn(const char* name, awaitable<void> task, std::function<void()> onFailure) {
  const asio::any_io_executor& ex = state_->ex;
  ++state_->running;
  if (state_->stop == Stop::kByTheirWaits) {
    // A group may start a task for every connection: the handler, which
    // lives as long as the task, holds no empty failure action.
    if (!onFailure) {
      asio::co_spawn(ex, std::move(task), [state = state_, name](std::exception_ptr e) {
        state->Ended(name, e, nullptr);
      });
      return;
    }
    asio::co_spawn(ex, std::move(task),
                   [state = state_, name, onFailure = std::move(onFailure)](std::exception_ptr e) {
                     state->Ended(name, e, &onFailure);
                   });
    return;
  }
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto it = state_->signals.insert(state_->signals.end(), signal);
  asio::co_spawn(ex, RunTask(std::move(task)),
                 asio::bind_cancellation_slot(
                     signal->slot(), [state = state_, signal, it, name,
                                      onFailure = std::move(onFailure)](std::exception_ptr e) {
                       state->signals.erase(it);
                       state->Ended(name, e, &onFailure);
                     }));
}

void TaskGroup::CancelAll() {
  // A copy: an emission never completes anything inline, but it is cheap to
  // be sure that no end of a task changes the list under the loop.
  const std::vector<std::shared_ptr<asio::cancellation_signal>> signals(state_->signals.begin(),
                                                                        state_->signals.end());
  for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
}

size_t TaskGroup::running() const { return state_->running; }

void TaskGroup::StartWaitFirst(State& state, Waiter::Handler handler) {
  Waiter& waiter = state.OwnerWaiter();
  waiter.async_wait(std::move(handler));
  if (state.ended > 0) waiter.Notify();  // completes it, posted
}

awaitable<void> TaskGroup::Join() {
  const std::shared_ptr<State> state = state_;
  if (state->running == 0) co_return;
  // The wait is bound to no slot, so the caller's cancellation cannot end
  // it, and it must not throw because the caller was cancelled before.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  Waiter& waiter = state->OwnerWaiter();
  while (state->running > 0) {
    co_await waiter.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
  }
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
}

}  // namespace kestrel
