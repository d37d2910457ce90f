// Implements the task group: each task gets a cancellation slot of its own and
// a completion handler that logs an escaped exception, counts the task as
// ended and wakes the owner.
#include "base/task_group.h"

#include <list>
#include <vector>

#include "base/task_failure.h"

namespace kestrel {

struct TaskGroup::State {
  explicit State(const asio::any_io_executor& e) : ex(e), waiter(e) {}
  asio::any_io_executor ex;
  Waiter waiter;  // the owner's wait: for the first end, or for all of them
  // One signal per running task. A task's completion handler shares its
  // signal, so the signal outlives the handler that the task's coroutine
  // installed in its slot, however late the handler is destroyed.
  std::list<std::shared_ptr<asio::cancellation_signal>> signals;
  size_t ended = 0;
};

namespace {

// Cancellation reaches the task as error values: an operation it waits on
// ends with operation_aborted, and no later co_await throws because of it.
awaitable<void> RunTask(awaitable<void> task) {
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await std::move(task);
}

}  // namespace

TaskGroup::TaskGroup(const asio::any_io_executor& ex) : state_(std::make_shared<State>(ex)) {}

void TaskGroup::Spawn(std::string_view name, awaitable<void> task,
                      std::function<void()> onFailure) {
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto it = state_->signals.insert(state_->signals.end(), signal);
  asio::co_spawn(state_->ex, RunTask(std::move(task)),
                 asio::bind_cancellation_slot(
                     signal->slot(), [state = state_, signal, it, name,
                                      onFailure = std::move(onFailure)](std::exception_ptr e) {
                       if (e) {
                         LogTaskFailure(name, e);
                         if (onFailure) onFailure();
                       }
                       state->signals.erase(it);
                       ++state->ended;
                       state->waiter.Notify();
                     }));
}

void TaskGroup::CancelAll() {
  // A copy: an emission never completes anything inline, but it is cheap to
  // be sure that no end of a task changes the list under the loop.
  const std::vector<std::shared_ptr<asio::cancellation_signal>> signals(state_->signals.begin(),
                                                                        state_->signals.end());
  for (const auto& signal : signals) signal->emit(asio::cancellation_type::terminal);
}

size_t TaskGroup::running() const { return state_->signals.size(); }

void TaskGroup::StartWaitFirst(State& state, Waiter::Handler handler) {
  state.waiter.async_wait(std::move(handler));
  if (state.ended > 0) state.waiter.Notify();  // completes it, posted
}

awaitable<void> TaskGroup::Join() {
  const std::shared_ptr<State> state = state_;
  if (state->signals.empty()) co_return;
  // The wait is bound to no slot, so the caller's cancellation cannot end
  // it, and it must not throw because the caller was cancelled before.
  const bool throwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!state->signals.empty()) {
    co_await state->waiter.async_wait(
        asio::bind_cancellation_slot(asio::cancellation_slot(), kUseTuple));
  }
  co_await asio::this_coro::throw_if_cancelled(throwIfCancelled);
}

}  // namespace kestrel
