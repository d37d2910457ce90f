// A client TLS stream over a TCP socket whose socket operations are not tied
// to TLS records.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>

#include <openssl/ssl.h>

#include "base/asio.h"
#include "base/result.h"

namespace kestrel::sslvpn {

/// OpenSSL drives the protocol through a pair of memory buffers, and the
/// socket is read and written in large steps: a read takes whatever the
/// socket has ready (up to the free room of a 256 KiB buffer) and returns the
/// plaintext of every whole record in it, a write encrypts everything it is
/// given and sends the records together. A stream that moves one record per
/// socket operation pays a system call (and, on Windows, a completion through
/// the I/O completion port) per 16 KiB; this one pays it per socket read or
/// write, whatever their size.
///
/// Errors are Asio's: socket errors as they are, `asio::error::eof` after the
/// peer's close_notify, `asio::ssl::error::stream_truncated` when the
/// connection ended without one, and OpenSSL's errors in Asio's SSL category.
///
/// All calls run on one thread. One read and one write may be pending at a
/// time; a read never writes to the socket (what OpenSSL has to say while
/// reading, such as a key update's reply, goes out with the next write). A
/// pending operation ends with `operation_aborted` when the socket is
/// cancelled or closed, or when its coroutine is cancelled.
class TlsStream {
 public:
  using Socket = asio::ip::tcp::socket;

  /// A client stream with `ctx`'s settings over a socket yet to be connected
  /// (assign the connected one to socket()). The stream takes a reference of
  /// its own on `ctx`, so the caller may free its own at once. Fails only
  /// when OpenSSL cannot allocate.
  static Result<std::unique_ptr<TlsStream>> New(const asio::any_io_executor& ex, SSL_CTX* ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  SSL* native_handle() { return ssl_; }
  Socket& socket() { return socket_; }

  /// The client handshake; whatever it has to send goes out before it ends,
  /// an alert about a failure included.
  awaitable<boost::system::error_code> Handshake();

  /// Reads at least one byte of plaintext unless it fails.
  awaitable<std::tuple<boost::system::error_code, size_t>> ReadSome(asio::mutable_buffer buf);

  /// Encrypts and sends every byte of `buf`. On failure the count says how
  /// much plaintext went into records that were handed to the socket.
  awaitable<std::tuple<boost::system::error_code, size_t>> Write(asio::const_buffer buf);

 private:
  TlsStream(const asio::any_io_executor& ex, SSL_CTX* ctx, SSL* ssl, BIO* network);
  boost::system::error_code SslError(int kind) const;
  awaitable<boost::system::error_code> Flush();
  awaitable<boost::system::error_code> Fill();

  Socket socket_;
  SSL_CTX* ctx_;  // referenced for as long as the stream lives
  SSL* ssl_;
  BIO* network_;  // our end of the buffer pair; OpenSSL owns the other
  bool peerEnded_ = false;  // the socket reported the end of the peer's stream
  boost::system::error_code readError_;  // how the stream of records ended
};

}  // namespace kestrel::sslvpn
