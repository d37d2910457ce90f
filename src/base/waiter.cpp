// Implements the posted, cancellable wake-up that coroutines wait on.
#include "base/waiter.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

namespace kestrel {

void Waiter::Post(Handler h, boost::system::error_code ec) {
  // Through our executor first (never inline), then on the handler's own.
  auto hex = boost::asio::get_associated_executor(h, ex_);
  boost::asio::post(ex_, boost::asio::bind_executor(
                             hex, [h = std::move(h), ec]() mutable { std::move(h)(ec); }));
}

Waiter::~Waiter() {
  if (handler_) Complete(boost::asio::error::operation_aborted);
}

void Waiter::Start(Handler handler) {
  // A second waiter is a bug in the adapter; fail it rather than lose the first.
  if (handler_) {
    Post(std::move(handler), boost::asio::error::operation_not_supported);
    return;
  }
  // Boost 1.81's move assignment of any_completion_handler recurses; swap.
  handler_.swap(handler);
  work_ = boost::asio::prefer(ex_, boost::asio::execution::outstanding_work.tracked);
  auto slot = boost::asio::get_associated_cancellation_slot(handler_);
  if (slot.is_connected()) {
    slot.assign([this](boost::asio::cancellation_type) {
      Complete(boost::asio::error::operation_aborted);
    });
  }
}

void Waiter::Notify() {
  if (handler_) Complete({});
}

void Waiter::Complete(boost::system::error_code ec) {
  Handler h;
  h.swap(handler_);
  auto slot = boost::asio::get_associated_cancellation_slot(h);
  if (slot.is_connected()) slot.clear();
  Post(std::move(h), ec);
  work_ = boost::asio::any_io_executor();
}

}  // namespace kestrel
