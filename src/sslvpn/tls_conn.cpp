// Implements TlsConn: reads and writes on a TLS stream with Close and a
// combined read/write deadline that abort pending operations.
#include "sslvpn/tls_conn.h"

#include <boost/asio/ssl/error.hpp>

namespace kestrel::sslvpn {

TlsConn::TlsConn(std::unique_ptr<TlsStream> stream)
    : stream_(std::move(stream)), timer_(stream_->socket().get_executor()) {
  boost::system::error_code ec;
  local_ = stream_->socket().local_endpoint(ec);
  remote_ = stream_->socket().remote_endpoint(ec);
}

TlsConn::~TlsConn() { Close(); }

bool TlsConn::DeadlinePassed() const {
  return expired_ || (deadline_ && std::chrono::steady_clock::now() >= *deadline_);
}

Error TlsConn::MapError(const boost::system::error_code& ec) const {
  if (closed_) return Error::Closed();
  if (ec == asio::error::operation_aborted && DeadlinePassed()) return Error::Timeout();
  // A peer that ends the TCP stream between records without close_notify
  // has still ended it; callers that frame their data see a short frame
  // themselves. Inside a record, bytes the peer sent were lost on the way:
  // whatever frame they belonged to ends early.
  if (ec == asio::ssl::error::stream_truncated) return Error::Eof();
  if (TlsStream::EndedInsideRecord(ec)) return Error::UnexpectedEof();
  return Error::FromCode(ec);
}

awaitable<Result<size_t>> TlsConn::ReadSome(asio::mutable_buffer buf) {
  if (closed_) co_return Error::Closed();
  if (DeadlinePassed()) co_return Error::Timeout();
  if (buf.size() == 0) co_return size_t{0};
  auto [ec, n] = co_await stream_->ReadSome(buf);
  if (n > 0) co_return n;
  if (!ec) co_return Error::Eof();
  co_return MapError(ec);
}

awaitable<Result<size_t>> TlsConn::WriteSome(asio::const_buffer buf) {
  if (closed_) co_return Error::Closed();
  if (DeadlinePassed()) co_return Error::Timeout();
  if (buf.size() == 0) co_return size_t{0};
  auto [ec, n] = co_await stream_->Write(buf);
  // A failure after part of the buffer went out is still a failure: the
  // rest may have left in part, so a caller must not write it again.
  if (ec) co_return MapError(ec);
  if (n == 0) co_return Error::UnexpectedEof();
  co_return n;
}

void TlsConn::Close() {
  if (closed_) return;
  closed_ = true;
  ++generation_;
  timer_.cancel();
  // Closing the socket completes the pending operations with
  // operation_aborted, which MapError turns into Closed. No close_notify is
  // sent: that would need a write that Close cannot wait for.
  boost::system::error_code ec;
  stream_->socket().close(ec);
}

Error TlsConn::SetDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (closed_) return Error::Closed();
  deadline_ = deadline;
  expired_ = false;
  ++generation_;
  timer_.cancel();
  if (deadline_) ArmTimer();
  return {};
}

void TlsConn::ArmTimer() {
  timer_.expires_at(*deadline_);
  timer_.async_wait([this, alive = std::weak_ptr<int>(alive_), gen = generation_](
                        const boost::system::error_code&) {
    if (alive.expired() || gen != generation_ || closed_) return;
    // The deadline passed: abort whatever is pending; later operations fail
    // at once until a new deadline is set.
    expired_ = true;
    boost::system::error_code ec;
    stream_->socket().cancel(ec);
  });
}

}  // namespace kestrel::sslvpn
