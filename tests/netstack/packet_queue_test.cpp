// Tests of the stack's outbound packet queue: bounded, never waiting on add,
// and closing with a reader waiting.
#include "netstack/packet_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace kestrel::netstack {
namespace {

using Packet = std::optional<std::vector<uint8_t>>;

// Starts one Take on the loop and runs it in two rounds of 20 ms. With an empty queue the first
// round leaves the reader waiting, so `meanwhile` acts on a queue that has a reader, and the
// second round lets the reader finish.
Packet RunTake(asio::io_context& io, PacketQueue& q, const Context& ctx,
               const std::function<void()>& meanwhile = nullptr) {
  auto fut = asio::co_spawn(io, q.Take(ctx), asio::use_future);
  // An io_context that ran out of work stays stopped, and run_for would then return at once, so
  // each round restarts it first.
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  if (meanwhile) meanwhile();
  io.restart();
  io.run_for(std::chrono::milliseconds(20));
  EXPECT_EQ(fut.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  return fut.get();
}

TEST(PacketQueueTest, DropsPacketsBeyondCapacityAndKeepsOrder) {
  asio::io_context io;
  PacketQueue q(io.get_executor());
  for (size_t i = 0; i < PacketQueue::kCapacity; i++) {
    // Each packet carries its index, low byte first: index 258 would be {2, 1}. That lets the
    // takes below tell which packets were kept.
    ASSERT_TRUE(q.Push({uint8_t(i), uint8_t(i >> 8)}));
  }
  EXPECT_TRUE(q.full());
  EXPECT_FALSE(q.Push({0xEE}));
  EXPECT_EQ(q.size(), PacketQueue::kCapacity);

  Context ctx = Context::Background();
  // Indexes 0 and 1 come out first, so the refused push displaced nothing at the front.
  EXPECT_EQ(RunTake(io, q, ctx), (std::vector<uint8_t>{0, 0}));
  EXPECT_EQ(RunTake(io, q, ctx), (std::vector<uint8_t>{1, 0}));
  EXPECT_TRUE(q.Push({0xEE}));  // room again
}

TEST(PacketQueueTest, WaitingReaderGetsTheNextPacket) {
  asio::io_context io;
  PacketQueue q(io.get_executor());
  Context ctx = Context::Background();
  // The push runs between the two rounds, after Take has found the queue empty.
  EXPECT_EQ(RunTake(io, q, ctx, [&] { q.Push({0x45}); }), (std::vector<uint8_t>{0x45}));
}

TEST(PacketQueueTest, CloseDiscardsPacketsAndWakesTheReader) {
  asio::io_context io;
  PacketQueue q(io.get_executor());
  Context ctx = Context::Background();
  EXPECT_EQ(RunTake(io, q, ctx, [&] { q.Close(); }), std::nullopt);

  PacketQueue full(io.get_executor());
  full.Push({1});
  full.Push({2});
  // Here packets are queued before the close and no reader waits: they are dropped, and a later
  // Take ends empty.
  full.Close();
  EXPECT_EQ(full.size(), 0u);
  EXPECT_FALSE(full.Push({3}));
  EXPECT_EQ(RunTake(io, full, ctx), std::nullopt);
}

TEST(PacketQueueTest, EndedContextWakesTheReaderWithNothing) {
  asio::io_context io;
  PacketQueue q(io.get_executor());
  Context ctx = Context::Background().WithCancel();
  EXPECT_EQ(RunTake(io, q, ctx, [&] { ctx.Cancel(); }), std::nullopt);
  // Once the context has ended, queued packets are left alone.
  q.Push({1});
  EXPECT_EQ(RunTake(io, q, ctx), std::nullopt);
}

}  // namespace
}  // namespace kestrel::netstack
