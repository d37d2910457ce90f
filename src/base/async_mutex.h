// A fair lock for coroutines on the one I/O thread: whoever asks first gets
// it first.
#pragma once

#include <deque>
#include <memory>

#include "base/asio.h"
#include "base/error.h"

namespace kestrel {

/// Unlock hands the lock straight to the longest waiting locker, so no
/// later caller can slip in between. Destroying the mutex while a locker
/// waits is a bug of the owner.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  /// Takes the lock, waiting behind the lockers before this one. Fails with
  /// Canceled only when the caller is cancelled while it waits; it then
  /// holds nothing.
  awaitable<Error> Lock();

  /// Releases the lock that the caller holds.
  void Unlock();

 private:
  struct Turn;
  bool locked_ = false;
  std::deque<std::shared_ptr<Turn>> turns_;  // the waiting lockers, in call order
};

}  // namespace kestrel
