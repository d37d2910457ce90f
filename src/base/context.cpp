// Implements cancellation contexts and their Asio bridges.
#include "base/context.h"

#include <map>

#include "base/waiter.h"

namespace kestrel {

struct Context::State {
  bool done = false;
  Error err;
  uint64_t nextId = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parentReg;                        // our callback on the parent
  std::unique_ptr<asio::steady_timer> deadline;  // only for deadline contexts
};

// ---- Registration ----

Context::Registration::Registration(std::weak_ptr<void> state, uint64_t id)
    : state_(std::move(state)), id_(id) {}

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  if (id_ != 0) {
    if (auto s = std::static_pointer_cast<State>(state_.lock())) s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
}

// ---- Context ----

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  Context c(child);
  std::weak_ptr<State> weak = child;
  // The callback runs only inside the parent's cancellation, while the
  // parent's state is alive, so a plain pointer to it is enough.
  State* parent = s_.get();
  child->parentReg = OnDone([weak, parent] {
    if (auto s = weak.lock()) Context(s).CancelWith(parent->err);
  });
  return c;
}

Context Context::WithDeadline(const asio::any_io_executor& ex,
                              std::chrono::steady_clock::time_point deadline) const {
  Context c = WithCancel();
  if (c.done()) return c;
  c.s_->deadline = std::make_unique<asio::steady_timer>(ex, deadline);
  std::weak_ptr<State> weak = c.s_;
  c.s_->deadline->async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto s = weak.lock()) Context(s).CancelWith(Error::DeadlineExceeded());
  });
  return c;
}

Context Context::WithTimeout(const asio::any_io_executor& ex, std::chrono::nanoseconds d) const {
  return WithDeadline(ex, std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

void Context::Cancel() const { CancelWith(Error::Canceled()); }

void Context::CancelWith(Error err) const {
  if (s_->done) return;
  // Keep the state alive while callbacks run: one of them may drop the last
  // other reference.
  auto keep = s_;
  s_->done = true;
  s_->err = err ? std::move(err) : Error::Canceled();
  s_->parentReg.Reset();
  if (s_->deadline) s_->deadline->cancel();
  // One at a time, so a callback that drops another registration also stops
  // that registration's callback from running.
  while (!s_->callbacks.empty()) {
    auto it = s_->callbacks.begin();
    std::function<void()> fn = std::move(it->second);
    s_->callbacks.erase(it);
    fn();
  }
}

bool Context::done() const { return s_->done; }

Error Context::err() const { return s_->err; }

Context::Registration Context::OnDone(std::function<void()> fn) const {
  if (s_->done) {
    fn();
    return Registration();
  }
  uint64_t id = s_->nextId++;
  s_->callbacks.emplace(id, std::move(fn));
  return Registration(std::weak_ptr<void>(std::static_pointer_cast<void>(s_)), id);
}

awaitable<void> Context::Wait() const {
  if (done()) co_return;
  Waiter waiter(co_await asio::this_coro::executor);
  Registration reg = OnDone([&waiter] { waiter.Notify(); });
  // The wait ends early only when this call itself is cancelled.
  co_await waiter.async_wait(kUseTuple);
}

// ---- CancelOnDone ----

CancelOnDone::CancelOnDone(const Context& ctx)
    : reg_(ctx.OnDone([this] { signal_.emit(asio::cancellation_type::terminal); })) {}

}  // namespace kestrel
