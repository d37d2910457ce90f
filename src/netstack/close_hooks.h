// Lets every holder of lwIP endpoints let go of them when the Netstack closes.
#pragma once

#include <functional>
#include <list>

namespace kestrel::netstack {

/// Registers `onClose` for as long as the hook lives. Netstack::Close calls
/// every registered function once, before it tears the stack down: each
/// holder must then abort or remove its pcbs and drop its pointers to them.
/// Owners of UDP pcbs must register one (TCP pcbs are also swept up by the
/// Netstack itself, whose abort reaches the owner through tcp_err).
class CloseHook {
 public:
  explicit CloseHook(std::function<void()> onClose);
  ~CloseHook();
  CloseHook(const CloseHook&) = delete;
  CloseHook& operator=(const CloseHook&) = delete;

 private:
  friend void RunCloseHooks();
  std::function<void()> onClose_;
  std::list<CloseHook*>::iterator pos_;
  bool registered_ = true;
};

/// Runs and unregisters every hook; hooks may destroy other hooks meanwhile.
void RunCloseHooks();

}  // namespace kestrel::netstack
