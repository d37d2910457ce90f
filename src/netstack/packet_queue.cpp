// Implements the stack's outbound packet queue.
#include "netstack/packet_queue.h"

namespace kestrel::netstack {

// Packets leave in the order they were pushed. Push, Close and the end of a reader's context all
// wake the same waiter, and the woken reader checks the state again instead of relying on the
// wakeup.
bool PacketQueue::Push(std::vector<uint8_t> packet) {
  if (closed_ || full()) return false;
  packets_.push_back(std::move(packet));
  waiter_.Notify();
  return true;
}

awaitable<std::optional<std::vector<uint8_t>>> PacketQueue::Take(const Context& ctx) {
  for (;;) {
    if (closed_ || ctx.done()) co_return std::nullopt;
    if (!packets_.empty()) {
      std::vector<uint8_t> packet = std::move(packets_.front());
      packets_.pop_front();
      co_return packet;
    }
    // Registered anew for each wait; the loop then sees ctx.done() and returns nothing.
    Context::Registration reg = ctx.OnDone([this] { waiter_.Notify(); });
    auto [ec] = co_await waiter_.async_wait(kUseTuple);
    if (ec) co_return std::nullopt;
  }
}

std::optional<std::vector<uint8_t>> PacketQueue::TryTake() {
  if (closed_ || packets_.empty()) return std::nullopt;
  std::vector<uint8_t> packet = std::move(packets_.front());
  packets_.pop_front();
  return packet;
}

void PacketQueue::Close() {
  closed_ = true;
  // Both take methods test closed_ first, so these could never be handed out.
  packets_.clear();
  waiter_.Notify();
}

}  // namespace kestrel::netstack
