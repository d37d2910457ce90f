// A connected UDP endpoint on the user-space stack, as a datagram Conn.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "base/conn.h"
#include "base/ip.h"
#include "base/waiter.h"
#include "netstack/close_hooks.h"

struct udp_pcb;
struct pbuf;

namespace kestrel::netstack {

/// Owns one lwIP UDP pcb connected to a remote address and port. Each
/// WriteSome sends one datagram; each ReadSome returns one datagram from the
/// remote end (cut to the buffer's size). At most kMaxQueued datagrams wait
/// to be read; more are dropped, as a full socket buffer would. Everything
/// runs on the lwIP thread; one read may be pending at a time.
class UdpConn final : public Conn {
 public:
  static constexpr size_t kMaxQueued = 16;

  explicit UdpConn(const asio::any_io_executor& ex);
  ~UdpConn() override;

  /// Creates the pcb with no local address of its own (the stack takes its
  /// interface address and an ephemeral port) and connects it to addr:port.
  Error Connect(const IPAddr& addr, uint16_t port);

  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override;
  void Close() override;
  asio::ip::tcp::endpoint LocalEndpoint() const override { return local_; }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return remote_; }

 private:
  struct Callbacks;  // lwIP's entry points, in the .cpp
  /// Removes the pcb and wakes a pending read, which then sees Closed.
  void Release();

  udp_pcb* pcb_ = nullptr;
  bool closed_ = false;
  std::deque<std::vector<uint8_t>> queued_;
  Waiter readWaiter_;
  asio::ip::tcp::endpoint local_, remote_;
  CloseHook closeHook_;
};

}  // namespace kestrel::netstack
