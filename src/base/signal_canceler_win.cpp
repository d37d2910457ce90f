// Implements SignalCanceler with a console control handler: Ctrl-C is the
// interrupt; Ctrl-Break, closing the console, logoff and shutdown are the
// termination request. Windows calls the handler on a thread of its own, so
// the cancellation is posted to the run's I/O thread.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "base/console_control_win.h"
#include "base/signal_canceler.h"

namespace kestrel {

struct SignalCanceler::Impl {
  asio::io_context& io;
  Context ctx;
};

namespace {

std::mutex mu;
std::condition_variable gone;
SignalCanceler::Impl* active = nullptr;  // guarded by mu

BOOL WINAPI OnConsoleControl(DWORD event) { return HandleConsoleControl(event) ? TRUE : FALSE; }

}  // namespace

bool HandleConsoleControl(unsigned long event) {
  std::unique_lock<std::mutex> lock(mu);
  if (active == nullptr) return false;
  asio::post(active->io, [ctx = active->ctx] { ctx.Cancel(); });
  if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
    gone.wait(lock, [] { return active == nullptr; });
  }
  return true;
}

SignalCanceler::SignalCanceler(asio::io_context& io, Context ctx)
    : impl_(std::make_unique<Impl>(Impl{io, std::move(ctx)})) {
  {
    std::lock_guard<std::mutex> lock(mu);
    active = impl_.get();
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

SignalCanceler::~SignalCanceler() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  {
    std::lock_guard<std::mutex> lock(mu);
    if (active == impl_.get()) active = nullptr;
  }
  gone.notify_all();
  impl_->ctx.Cancel();
}

}  // namespace kestrel
