// In-memory connections for unit tests: a connected pair of Conns, and a
// Conn whose reads follow a script and whose writes are recorded. Both have
// knobs for short writes, zero-byte writes and short reads, and both honour
// per-operation cancellation and Close while an operation waits.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "base/asio.h"
#include "base/conn.h"
#include "base/waiter.h"

namespace kestrel::testing {

/// Knobs of one end of an in-memory connection.
struct MemoryConnOptions {
  size_t maxWrite = 0;      ///< most bytes one WriteSome accepts; 0: no limit
  size_t maxRead = 0;       ///< most bytes one ReadSome returns; 0: no limit
  bool zeroWrites = false;  ///< WriteSome accepts nothing and reports no error
  /// MemoryConn: bytes in flight before writes wait for the reader.
  /// ScriptedConn: bytes accepted in total before writes wait until Close.
  /// 0: no limit.
  size_t capacity = 0;
  /// WriteSome fails with an error saying `writeError` once this many bytes
  /// were accepted. (Text, not an Error: GCC 12 takes an Error here for
  /// uninitialized in tables built with designated initializers.)
  size_t failWritesAfter = std::numeric_limits<size_t>::max();
  const char* writeError = "connection reset by peer";
};

namespace detail {
inline size_t Limit(size_t n, size_t max) { return max == 0 ? n : std::min(n, max); }
}  // namespace detail

/// One end of a connected in-memory pair (see MakeMemoryConnPair). Close
/// ends the peer's reads with EOF and fails its writes; CloseWrite only
/// ends the peer's reads.
class MemoryConn final : public Conn {
 public:
  struct Direction {
    std::deque<uint8_t> bytes;
    bool eof = false;         // the writing end closed or half-closed
    bool readerGone = false;  // the reading end closed
    Waiter* reader = nullptr;
    Waiter* writer = nullptr;
  };
  struct Shared {
    Direction dir[2];  // dir[i] is written by end i and read by the other end
  };

  MemoryConn(const asio::any_io_executor& ex, std::shared_ptr<Shared> shared, int side,
             MemoryConnOptions options)
      : shared_(std::move(shared)),
        side_(side),
        options_(std::move(options)),
        readWaker_(ex),
        writeWaker_(ex) {}
  ~MemoryConn() override { Close(); }

  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    ++readCalls_;
    Direction& in = shared_->dir[1 - side_];
    for (;;) {
      if (closed_) co_return Error::Closed();
      if (buf.size() == 0) co_return size_t{0};
      if (!in.bytes.empty()) {
        const size_t n = detail::Limit(std::min(buf.size(), in.bytes.size()), options_.maxRead);
        std::copy_n(in.bytes.begin(), n, static_cast<uint8_t*>(buf.data()));
        in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<ptrdiff_t>(n));
        if (in.writer) in.writer->Notify();
        co_return n;
      }
      if (in.eof) co_return Error::Eof();
      in.reader = &readWaker_;
      const bool woken = !std::get<0>(co_await readWaker_.async_wait(kUseTuple));
      in.reader = nullptr;
      if (!woken && !closed_) co_return Error::Canceled();
    }
  }

  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    ++writeCalls_;
    Direction& out = shared_->dir[side_];
    for (;;) {
      if (closed_) co_return Error::Closed();
      if (out.eof) co_return Error("write after half-close");
      if (out.readerGone) co_return Error("broken pipe");
      if (written_ >= options_.failWritesAfter) co_return Error(options_.writeError);
      if (options_.zeroWrites) co_return size_t{0};
      const size_t room = options_.capacity == 0
                              ? buf.size()
                              : options_.capacity - std::min(options_.capacity, out.bytes.size());
      if (room > 0 || buf.size() == 0) {
        size_t n = detail::Limit(std::min(buf.size(), room), options_.maxWrite);
        n = std::min(n, options_.failWritesAfter - written_);
        const auto* p = static_cast<const uint8_t*>(buf.data());
        out.bytes.insert(out.bytes.end(), p, p + n);
        written_ += n;
        if (out.reader) out.reader->Notify();
        co_return n;
      }
      out.writer = &writeWaker_;
      const bool woken = !std::get<0>(co_await writeWaker_.async_wait(kUseTuple));
      out.writer = nullptr;
      if (!woken && !closed_) co_return Error::Canceled();
    }
  }

  bool CanCloseWrite() const override { return true; }
  Error CloseWrite() override {
    Direction& out = shared_->dir[side_];
    out.eof = true;
    if (out.reader) out.reader->Notify();
    return Error();
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    Direction& out = shared_->dir[side_];
    Direction& in = shared_->dir[1 - side_];
    out.eof = true;
    in.readerGone = true;
    readWaker_.Notify();
    writeWaker_.Notify();
    if (out.reader) out.reader->Notify();
    if (in.writer) in.writer->Notify();
  }

  asio::ip::tcp::endpoint LocalEndpoint() const override { return Endpoint(side_); }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return Endpoint(1 - side_); }

  bool closed() const { return closed_; }
  size_t readCalls() const { return readCalls_; }
  size_t writeCalls() const { return writeCalls_; }
  MemoryConnOptions& options() { return options_; }

 private:
  static asio::ip::tcp::endpoint Endpoint(int side) {
    return {asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(40000 + side)};
  }
  std::shared_ptr<Shared> shared_;
  int side_;
  MemoryConnOptions options_;
  Waiter readWaker_, writeWaker_;
  bool closed_ = false;
  size_t written_ = 0;
  size_t readCalls_ = 0, writeCalls_ = 0;
};

/// Two connected in-memory Conns: what one writes, the other reads.
inline std::pair<std::unique_ptr<MemoryConn>, std::unique_ptr<MemoryConn>> MakeMemoryConnPair(
    const asio::any_io_executor& ex, MemoryConnOptions a = {}, MemoryConnOptions b = {}) {
  auto shared = std::make_shared<MemoryConn::Shared>();
  return {std::make_unique<MemoryConn>(ex, shared, 0, std::move(a)),
          std::make_unique<MemoryConn>(ex, shared, 1, std::move(b))};
}

/// A Conn whose reads return the scripted chunks in order (a chunk larger
/// than the caller's buffer is split) and then `end`: EOF by default, any
/// error, or, when `end` is empty, a read that waits until Close. Writes are
/// recorded in written().
class ScriptedConn : public Conn {
 public:
  ScriptedConn(const asio::any_io_executor& ex, std::vector<std::vector<uint8_t>> chunks,
               MemoryConnOptions options = {}, Error end = Error::Eof())
      : chunks_(chunks.begin(), chunks.end()),
        options_(std::move(options)),
        end_(std::move(end)),
        readWaker_(ex),
        writeWaker_(ex) {}
  ~ScriptedConn() override = default;

  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    ++readCalls_;
    for (;;) {
      if (closed_) co_return Error::Closed();
      if (buf.size() == 0) co_return size_t{0};
      while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
      if (!chunks_.empty()) {
        std::vector<uint8_t>& chunk = chunks_.front();
        const size_t n = detail::Limit(std::min(buf.size(), chunk.size()), options_.maxRead);
        std::copy_n(chunk.begin(), n, static_cast<uint8_t*>(buf.data()));
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(n));
        bytesRead_ += n;
        co_return n;
      }
      if (end_) co_return end_;
      const bool woken = !std::get<0>(co_await readWaker_.async_wait(kUseTuple));
      if (!woken && !closed_) co_return Error::Canceled();
    }
  }

  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    ++writeCalls_;
    for (;;) {
      if (closed_) co_return Error::Closed();
      if (written_.size() >= options_.failWritesAfter) co_return Error(options_.writeError);
      if (options_.zeroWrites) co_return size_t{0};
      const size_t room = options_.capacity == 0
                              ? buf.size()
                              : options_.capacity - std::min(options_.capacity, written_.size());
      if (room > 0 || buf.size() == 0) {
        size_t n = detail::Limit(std::min(buf.size(), room), options_.maxWrite);
        n = std::min(n, options_.failWritesAfter - written_.size());
        const auto* p = static_cast<const uint8_t*>(buf.data());
        written_.insert(written_.end(), p, p + n);
        co_return n;
      }
      const bool woken = !std::get<0>(co_await writeWaker_.async_wait(kUseTuple));
      if (!woken && !closed_) co_return Error::Canceled();
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    readWaker_.Notify();
    writeWaker_.Notify();
  }
  asio::ip::tcp::endpoint LocalEndpoint() const override {
    return {asio::ip::make_address_v4("127.0.0.1"), 40001};
  }
  asio::ip::tcp::endpoint RemoteEndpoint() const override {
    return {asio::ip::make_address_v4("127.0.0.1"), 40002};
  }

  const std::vector<uint8_t>& written() const { return written_; }
  bool closed() const { return closed_; }
  size_t readCalls() const { return readCalls_; }
  size_t writeCalls() const { return writeCalls_; }
  size_t bytesRead() const { return bytesRead_; }
  /// Lifts the capacity limit and lets waiting writes continue.
  void Unblock() {
    options_.capacity = 0;
    writeWaker_.Notify();
  }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  MemoryConnOptions options_;
  Error end_;
  Waiter readWaker_, writeWaker_;
  std::vector<uint8_t> written_;
  bool closed_ = false;
  size_t readCalls_ = 0, writeCalls_ = 0, bytesRead_ = 0;
};

}  // namespace kestrel::testing
