// Turns the interrupt and termination requests of the user and of the system
// into the cancellation of a context. The seams signal_canceler_posix.cpp and
// signal_canceler_win.cpp listen for them.
#pragma once

#include <memory>

#include "base/asio.h"
#include "base/context.h"

namespace kestrel {

/// Cancels `ctx` at the first interrupt or termination request (SIGINT or
/// SIGTERM; on Windows the console's Ctrl-C, Ctrl-Break, close, logoff and
/// shutdown events); later requests are absorbed. Destroying it removes the
/// registration (restoring the default actions) and cancels `ctx`.
class SignalCanceler {
 public:
  SignalCanceler(asio::io_context& io, Context ctx);
  ~SignalCanceler();
  SignalCanceler(const SignalCanceler&) = delete;
  SignalCanceler& operator=(const SignalCanceler&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrel
