// The bounded queue of packets that the stack emits towards the tunnel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/asio.h"
#include "base/context.h"
#include "base/waiter.h"

namespace kestrel::netstack {

/// Adding never waits: a full or closed queue refuses the packet. One reader
/// takes packets in order, waiting while the queue is empty.
class PacketQueue {
 public:
  static constexpr size_t kCapacity = 1024;

  explicit PacketQueue(const asio::any_io_executor& ex) : waiter_(ex) {}

  /// True once Close was called.
  bool closed() const { return closed_; }
  bool full() const { return packets_.size() >= kCapacity; }
  size_t size() const { return packets_.size(); }

  /// Queues `packet` unless the queue is full or closed; false when refused.
  bool Push(std::vector<uint8_t> packet);

  /// The next packet; nothing once `ctx` has ended or the queue is closed
  /// (checked before the queue, so a cancelled reader stops at once), or
  /// when the wait itself is cancelled.
  awaitable<std::optional<std::vector<uint8_t>>> Take(const Context& ctx);

  /// The next packet if one is queued, without waiting.
  std::optional<std::vector<uint8_t>> TryTake();

  /// Refuses further packets, discards the queued ones and wakes the reader.
  void Close();

 private:
  std::deque<std::vector<uint8_t>> packets_;
  bool closed_ = false;
  Waiter waiter_;
};

}  // namespace kestrel::netstack
