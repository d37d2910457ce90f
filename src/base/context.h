// Cancellation contexts: cancel once, children cancelled with their parent,
// optional deadline, awaitable from coroutines, and able to abort pending Asio
// operations. Everything runs on the one I/O thread, so no locks are taken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "base/asio.h"
#include "base/error.h"

namespace kestrel {

class Context {
 public:
  /// Unregisters its callback when destroyed. Move-only.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();
    void Reset();

   private:
    friend class Context;
    struct Impl;
    Registration(std::weak_ptr<void> state, uint64_t id);
    std::weak_ptr<void> state_;
    uint64_t id_ = 0;
  };

  /// A root context that ends only when Cancel is called on it.
  static Context Background();

  /// A child that is cancelled when this context is.
  Context WithCancel() const;
  /// A child that is also cancelled, with DeadlineExceeded, at `deadline`.
  Context WithDeadline(const asio::any_io_executor& ex,
                       std::chrono::steady_clock::time_point deadline) const;
  Context WithTimeout(const asio::any_io_executor& ex, std::chrono::nanoseconds d) const;

  /// Cancels with the cancellation error ("context canceled"). Later calls do nothing.
  void Cancel() const;
  bool done() const;
  /// Empty while the context is live; Canceled or DeadlineExceeded afterwards.
  Error err() const;

  /// Calls `fn` once when the context ends: synchronously inside Cancel, or
  /// at once when it has already ended. Destroying the registration unregisters.
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  /// Completes when the context ends. Honours per-operation cancellation, so
  /// it can be raced against another operation with `||`.
  awaitable<void> Wait() const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void CancelWith(Error err) const;
  std::shared_ptr<State> s_;
};

/// Forwards a context's end to one Asio operation as terminal cancellation:
///   CancelOnDone guard(ctx);
///   co_await sock.async_read_some(buf, asio::bind_cancellation_slot(guard.slot(), kUseTuple));
class CancelOnDone {
 public:
  explicit CancelOnDone(const Context& ctx);
  asio::cancellation_slot slot() { return signal_.slot(); }

 private:
  asio::cancellation_signal signal_;
  Context::Registration reg_;
};

}  // namespace kestrel
