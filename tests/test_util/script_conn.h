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
  size_t read_chunk = 0;
  size_t write_chunk = 0;
  /// What a read returns once the input is used up (Eof by default).
  Error read_end = Error::Eof();
  /// When set, every write fails with it.
  Error write_error;
  /// When true, every write accepts 0 bytes without an error.
  bool write_accepts_nothing = false;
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
    if (pos_ == input_.size()) co_return read_end;
    size_t n = std::min(buf.size(), input_.size() - pos_);
    if (read_chunk != 0) n = std::min(n, read_chunk);
    input_.copy(static_cast<char*>(buf.data()), n, pos_);
    pos_ += n;
    co_return n;
  }

  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    if (closed_) co_return Error::Closed();
    if (write_error) co_return write_error;
    if (write_accepts_nothing) co_return size_t{0};
    size_t n = buf.size();
    if (write_chunk != 0) n = std::min(n, write_chunk);
    written_.append(static_cast<const char*>(buf.data()), n);
    co_return n;
  }

  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    write_closed_ = true;
    return Error();
  }
  bool write_closed() const { return write_closed_; }
  void Close() override { closed_ = true; }
  asio::ip::tcp::endpoint LocalEndpoint() const override { return local; }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return remote; }

 private:
  std::string input_;
  size_t pos_ = 0;
  std::string written_;
  int reads_ = 0;
  bool closed_ = false;
  bool write_closed_ = false;
};

}  // namespace kestrel::testing
