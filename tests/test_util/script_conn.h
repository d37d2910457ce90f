// ScriptConn: an in-memory Conn that plays back a fixed input and records what
// is written to it, for byte-level protocol tests. Every operation completes
// without suspending, so a test needs only to run the io_context briefly.
#pragma once

#include <algorithm>
#include <string>

#include "base/conn.h"

namespace kestrel::testing {

class ScriptConn final : public Conn {
 public:
  explicit ScriptConn(std::string input = "") : input_(std::move(input)) {}

  /// The most bytes one ReadSome/WriteSome hands over (0: no limit).
  size_t readChunk = 0;
  size_t writeChunk = 0;
  /// What a read returns once the input is used up (Eof by default).
  Error readEnd = Error::Eof();
  /// When set, every write fails with it.
  Error writeError;
  /// When true, every write accepts 0 bytes without an error.
  bool writeAcceptsNothing = false;
  asio::ip::tcp::endpoint local, remote;

  /// Everything written so far.
  const std::string& written() const { return written_; }
  /// The input not read yet.
  std::string unread() const { return input_.substr(pos_); }
  bool closed() const { return closed_; }
  int reads() const { return reads_; }

  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    ++reads_;
    if (closed_) co_return Error::Closed();
    if (pos_ == input_.size()) co_return readEnd;
    size_t n = std::min(buf.size(), input_.size() - pos_);
    if (readChunk != 0) n = std::min(n, readChunk);
    input_.copy(static_cast<char*>(buf.data()), n, pos_);
    pos_ += n;
    co_return n;
  }

  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    if (closed_) co_return Error::Closed();
    if (writeError) co_return writeError;
    if (writeAcceptsNothing) co_return size_t{0};
    size_t n = buf.size();
    if (writeChunk != 0) n = std::min(n, writeChunk);
    written_.append(static_cast<const char*>(buf.data()), n);
    co_return n;
  }

  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    writeClosed_ = true;
    return Error();
  }
  bool writeClosed() const { return writeClosed_; }
  void Close() override { closed_ = true; }
  asio::ip::tcp::endpoint LocalEndpoint() const override { return local; }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return remote; }

 private:
  std::string input_;
  size_t pos_ = 0;
  std::string written_;
  int reads_ = 0;
  bool closed_ = false;
  bool writeClosed_ = false;
};

}  // namespace kestrel::testing
