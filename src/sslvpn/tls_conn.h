// A gateway connection over an established TLS stream.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "sslvpn/gateway_conn.h"
#include "sslvpn/tls_stream.h"

namespace kestrel::sslvpn {

/// A GatewayConn on a TLS stream whose handshake is complete. One read
/// and one write may be pending at a time. Close makes pending and later
/// operations fail with Error::Closed(); a passed deadline makes them fail
/// with a time-out error. A write that fails reports the failure even when
/// part of its buffer went out, and every later write fails too (see
/// TlsStream): the stream may hold part of a record, so nothing can follow.
class TlsConn final : public GatewayConn {
 public:
  explicit TlsConn(std::unique_ptr<TlsStream> stream);
  ~TlsConn() override;

  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override;
  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override;
  void Close() override;
  asio::ip::tcp::endpoint LocalEndpoint() const override { return local_; }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return remote_; }
  Error SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) override;

  /// The underlying stream, for inspection (peer certificate, cipher).
  TlsStream& stream() { return *stream_; }

 private:
  bool DeadlinePassed() const;
  Error MapError(const boost::system::error_code& ec) const;
  void ArmTimer();

  std::unique_ptr<TlsStream> stream_;
  asio::steady_timer timer_;
  asio::ip::tcp::endpoint local_, remote_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool closed_ = false;
  bool expired_ = false;   // the timer fired for the current deadline
  uint64_t generation_ = 0;  // bumps on every SetDeadline, so stale timer waits do nothing
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // for the timer's handler
};

}  // namespace kestrel::sslvpn
