// Implements the process-wide list of functions that run when the stack closes.
#include "netstack/close_hooks.h"

namespace kestrel::netstack {

namespace {
// lwIP is one instance per process on one thread, and so is this list.
std::list<CloseHook*>& Hooks() {
  static std::list<CloseHook*> hooks;
  return hooks;
}
}  // namespace

CloseHook::CloseHook(std::function<void()> onClose) : onClose_(std::move(onClose)) {
  pos_ = Hooks().insert(Hooks().end(), this);
}

CloseHook::~CloseHook() {
  if (registered_) Hooks().erase(pos_);
}

void RunCloseHooks() {
  // Unregister each hook before calling it: the call may destroy the hook's
  // owner, and with it other hooks, which then unregister themselves.
  auto& hooks = Hooks();
  while (!hooks.empty()) {
    CloseHook* hook = hooks.front();
    hooks.pop_front();
    hook->registered_ = false;
    std::function<void()> fn = std::move(hook->onClose_);
    if (fn) fn();
  }
}

}  // namespace kestrel::netstack
