// A one-shot wake-up for a coroutine waiting on an event (lwIP callbacks, a
// peer's write), with per-operation cancellation and completions that are
// always posted.
#pragma once

#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/system/error_code.hpp>

namespace kestrel {

/// At most one operation waits at a time. Notify completes it with success;
/// a cancellation through the handler's slot completes it with
/// operation_aborted. The handler never runs inside Notify, the initiating
/// call or an lwIP callback: it is posted to its executor.
class Waiter {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  explicit Waiter(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  /// A wait still pending is completed with operation_aborted.
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  /// Completes on the next Notify (or cancellation).
  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { Start(Handler(std::move(handler))); }, token);
  }

  /// Wakes the pending wait, if any.
  void Notify();
  bool waiting() const { return static_cast<bool>(handler_); }

 private:
  void Start(Handler handler);
  void Complete(boost::system::error_code ec);
  void Post(Handler h, boost::system::error_code ec);

  boost::asio::any_io_executor ex_;
  Handler handler_;
  boost::asio::any_io_executor work_;  // keeps the loop running while we wait
};

}  // namespace kestrel
