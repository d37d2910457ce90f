// Implements SignalCanceler with SIGINT and SIGTERM.
#include <csignal>

#include "base/signal_canceler.h"

namespace kestrel {

struct SignalCanceler::Impl {
  Impl(asio::io_context& io, Context c) : signals(io, SIGINT, SIGTERM), ctx(std::move(c)) {}

  void Arm() {
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (ec) return;  // the registration was removed
      ctx.Cancel();
      Arm();  // later signals are absorbed
    });
  }

  asio::signal_set signals;
  Context ctx;
};

SignalCanceler::SignalCanceler(asio::io_context& io, Context ctx)
    : impl_(std::make_unique<Impl>(io, std::move(ctx))) {
  impl_->Arm();
}

SignalCanceler::~SignalCanceler() {
  boost::system::error_code ignored;
  // Removing the last registration restores each signal's default action.
  impl_->signals.clear(ignored);
  impl_->signals.cancel(ignored);
  impl_->ctx.Cancel();
}

}  // namespace kestrel
