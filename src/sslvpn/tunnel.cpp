// IP packet framing on the tunnel connection: frames are cut out of large
// buffered reads, and writes are serialised whole, with frames that queue up
// behind a write in flight gathered into the next single write.
#include "sslvpn/tunnel.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "base/big_endian.h"
#include "base/defer.h"
#include "base/format.h"

namespace kestrel::sslvpn {
namespace {

constexpr size_t kFrameHeaderSize = 4;
constexpr size_t kMaxFrameSize = kFrameHeaderSize + kMaxTunnelPacket;
// Large enough for a maximal frame plus room for the next read, so every
// frame is cut out of the buffer whole.
constexpr size_t kReadBufferSize = 80 * 1024;
static_assert(kReadBufferSize > kMaxFrameSize);
// Buffered bytes are moved to the front before a read that would otherwise
// get less room than this.
constexpr size_t kMinReadRoom = 16 * 1024;
// Write buffers that grew beyond this under a burst are released afterwards.
constexpr size_t kKeepWriteCapacity = 256 * 1024;

void appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> packet) {
  const size_t at = out.size();
  out.resize(at + kFrameHeaderSize + packet.size());
  uint8_t* p = out.data() + at;
  StoreBE16(p, 0);  // type: an IP packet
  StoreBE16(p + 2, static_cast<uint16_t>(packet.size()));
  std::memcpy(p + kFrameHeaderSize, packet.data(), packet.size());
}

void trimCapacity(std::vector<uint8_t>& v) {
  if (v.capacity() > kKeepWriteCapacity) std::vector<uint8_t>().swap(v);
}

// writeFull, also telling how many bytes were accepted before an error, so
// that a write of several frames can tell which of them went out whole. An
// exception that a cancelled coroutine throws at a co_await becomes an error
// value too, so that the writer's bookkeeping always runs.
awaitable<Error> writeCounted(Conn& conn, std::span<const uint8_t> bytes, size_t& written) {
  written = 0;
  while (written < bytes.size()) {
    const size_t left = bytes.size() - written;
    Error err;
    size_t n = 0;
    try {
      Result<size_t> r = co_await conn.WriteSome(asio::buffer(bytes.data() + written, left));
      if (r.ok()) {
        n = *r;
      } else {
        err = r.error();
      }
    } catch (const boost::system::system_error& e) {
      err = Error::FromCode(e.code());
    }
    if (err) co_return err;
    if (n == 0) co_return Error::UnexpectedEof();
    written += std::min(n, left);
  }
  co_return Error();
}

}  // namespace

awaitable<Error> writeFull(Conn& conn, std::span<const uint8_t> bytes) {
  return WriteAll(conn, asio::buffer(bytes.data(), bytes.size()));
}

struct Tunnel::Impl {
  // A writer whose frame waits in `pending` or is part of the write in flight.
  struct Waiter {
    enum class State { kQueued, kInFlight, kDone, kAbandoned };
    explicit Waiter(const asio::any_io_executor& ex)
        : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;  // cancelled to wake the writer
    State state = State::kQueued;
    size_t begin = 0, end = 0;  // its frame's bytes in `pending`
    Error result;
  };

  explicit Impl(std::unique_ptr<Conn> c) : conn(std::move(c)) {}

  static awaitable<Result<std::span<const uint8_t>>> Read(std::shared_ptr<Impl> self);
  static awaitable<Result<std::vector<uint8_t>>> ReadCopy(std::shared_ptr<Impl> self);
  static awaitable<Error> Write(std::shared_ptr<Impl> self,
                                std::span<const std::span<const uint8_t>> packets);
  static awaitable<void> Drain(std::shared_ptr<Impl> self);
  awaitable<Error> Fill(size_t need, size_t clean);
  void Complete(Waiter& w, Error result);
  void Unqueue(Waiter& w);
  void FailQueued(const Error& err);
  void Close();

  std::unique_ptr<Conn> conn;
  bool closed = false;

  // Read side, one reader: unread bytes are rbuf[rpos, rend).
  std::unique_ptr<uint8_t[]> rbuf;
  size_t rpos = 0, rend = 0;
  bool reading = false;

  // Write side. `writing` is writeMu: set while one coroutine owns the
  // connection's write direction. Frames of writers that arrive meanwhile
  // collect in `pending`, owned in order by `waiters`.
  bool writing = false;
  Error write_err;  // the first write error; every later write fails with it
  std::vector<uint8_t> batch;
  std::vector<uint8_t> pending;
  std::vector<std::shared_ptr<Waiter>> waiters;
};

// Makes at least `need` unread bytes available. `clean` is the number of the
// current frame's bytes that may already be buffered for an end of stream to
// count as a plain "EOF": 0 before a header, the header size before a payload.
awaitable<Error> Tunnel::Impl::Fill(size_t need, size_t clean) {
  while (rend - rpos < need) {
    if (!rbuf) rbuf = std::make_unique_for_overwrite<uint8_t[]>(kReadBufferSize);
    if (kReadBufferSize - rpos < need || kReadBufferSize - rend < kMinReadRoom) {
      std::memmove(rbuf.get(), rbuf.get() + rpos, rend - rpos);
      rend -= rpos;
      rpos = 0;
    }
    Error err;
    size_t got = 0;
    try {
      Result<size_t> n =
          co_await conn->ReadSome(asio::buffer(rbuf.get() + rend, kReadBufferSize - rend));
      if (n.ok()) {
        got = std::min(*n, kReadBufferSize - rend);
      } else {
        err = n.error();
      }
    } catch (const boost::system::system_error& e) {
      err = Error::FromCode(e.code());
    }
    // A read that brings nothing would only spin; treat it as the end.
    if (!err && got == 0) err = Error::Eof();
    if (err) {
      // A cancelled read keeps what it has, so the next read resumes the frame.
      if (err.Is(ErrorKind::kCanceled)) co_return err;
      // Otherwise the frame's bytes count as consumed, as with an exact-size read.
      const size_t have = rend - rpos;
      rpos = rend = 0;
      if (err.kind() == ErrorKind::kEof) {
        co_return have == clean ? Error::Eof() : Error::UnexpectedEof();
      }
      co_return err;
    }
    rend += got;
  }
  co_return Error();
}

awaitable<Result<std::span<const uint8_t>>> Tunnel::Impl::Read(std::shared_ptr<Impl> self) {
  if (self->closed) co_return Error::Closed();
  assert(!self->reading && "ReadPacket has a single caller at a time");
  self->reading = true;
  Defer notReading([impl = self.get()] { impl->reading = false; });

  // The previous packet's bytes are no longer needed.
  if (self->rpos == self->rend) self->rpos = self->rend = 0;
  // Fill is only entered when the buffer runs short, which it rarely does.
  if (self->rend - self->rpos < kFrameHeaderSize) {
    if (Error err = co_await self->Fill(kFrameHeaderSize, 0)) co_return err;
  }
  const uint8_t* h = self->rbuf.get() + self->rpos;
  const uint16_t type = LoadBE16(h);
  const size_t len = LoadBE16(h + 2);
  if (len == 0) {
    self->rpos += kFrameHeaderSize;
    co_return Error("zero-length tunnel frame");
  }
  if (self->rend - self->rpos < kFrameHeaderSize + len) {
    if (Error err = co_await self->Fill(kFrameHeaderSize + len, kFrameHeaderSize)) co_return err;
  }
  const uint8_t* payload = self->rbuf.get() + self->rpos + kFrameHeaderSize;
  // The payload stays where it is until the next read moves or overwrites it.
  self->rpos += kFrameHeaderSize + len;
  // The payload is consumed either way, so the stream stays on frame boundaries.
  if (type != 0) co_return Error("unsupported tunnel frame type " + Hex04(type));
  co_return std::span<const uint8_t>(payload, len);
}

awaitable<Result<std::vector<uint8_t>>> Tunnel::Impl::ReadCopy(std::shared_ptr<Impl> self) {
  Result<std::span<const uint8_t>> view = co_await Read(std::move(self));
  if (!view.ok()) co_return view.error();
  co_return std::vector<uint8_t>(view->begin(), view->end());
}

void Tunnel::Impl::Complete(Waiter& w, Error result) {
  if (w.state == Waiter::State::kAbandoned) return;
  w.state = Waiter::State::kDone;
  w.result = std::move(result);
  w.timer.cancel();
}

void Tunnel::Impl::Unqueue(Waiter& w) {
  const size_t size = w.end - w.begin;
  pending.erase(pending.begin() + static_cast<ptrdiff_t>(w.begin),
                pending.begin() + static_cast<ptrdiff_t>(w.end));
  auto it = std::find_if(waiters.begin(), waiters.end(),
                         [&](const std::shared_ptr<Waiter>& p) { return p.get() == &w; });
  assert(it != waiters.end());
  for (auto later = std::next(it); later != waiters.end(); ++later) {
    (*later)->begin -= size;
    (*later)->end -= size;
  }
  waiters.erase(it);
}

void Tunnel::Impl::FailQueued(const Error& err) {
  for (const auto& w : waiters) Complete(*w, err);
  waiters.clear();
  pending.clear();
  trimCapacity(pending);
}

// Writes the frames that queued up behind the leader's write, a whole queue
// per write, until none are left; then releases writeMu. It runs as a task of
// its own so that no caller's cancellation can stop it halfway.
awaitable<void> Tunnel::Impl::Drain(std::shared_ptr<Impl> self) {
  while (!self->pending.empty()) {
    std::swap(self->batch, self->pending);
    self->pending.clear();
    std::vector<std::shared_ptr<Waiter>> batch_waiters;
    batch_waiters.swap(self->waiters);
    for (const auto& w : batch_waiters) {
      if (w->state == Waiter::State::kQueued) w->state = Waiter::State::kInFlight;
    }
    size_t written = 0;
    Error err = co_await writeCounted(*self->conn, self->batch, written);
    // Frames that went out whole succeeded even if a later one failed.
    for (const auto& w : batch_waiters) self->Complete(*w, w->end <= written ? Error() : err);
    self->batch.clear();
    trimCapacity(self->batch);
    if (err) {
      self->write_err = err;
      self->FailQueued(err);
      break;
    }
  }
  self->writing = false;
}

awaitable<Error> Tunnel::Impl::Write(std::shared_ptr<Impl> self,
                                     std::span<const std::span<const uint8_t>> packets) {
  for (std::span<const uint8_t> packet : packets) {
    if (packet.empty()) co_return Error("cannot write an empty IP packet");
    if (packet.size() > kMaxTunnelPacket) {
      co_return Error("IP packet too large: " + std::to_string(packet.size()));
    }
  }
  if (packets.empty()) co_return Error();
  if (self->closed) co_return Error::Closed();
  if (self->write_err) co_return self->write_err;
  // A caller cancelled already would throw at its first co_await; give it the
  // error value before anything is queued.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return Error::Canceled();

  if (!self->writing) {
    // writeMu is free: write this frame at once, in one write request.
    self->writing = true;
    self->batch.clear();
    for (std::span<const uint8_t> packet : packets) appendFrame(self->batch, packet);
    size_t written = 0;
    Error err = co_await writeCounted(*self->conn, self->batch, written);
    self->batch.clear();
    trimCapacity(self->batch);
    if (err) {
      self->write_err = err;
      self->FailQueued(err);
      self->writing = false;
    } else if (!self->pending.empty()) {
      asio::co_spawn(co_await asio::this_coro::executor, Drain(self), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
    } else {
      self->writing = false;
    }
    co_return err;
  }

  // writeMu is taken: queue the frames behind the write in flight.
  auto w = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  w->begin = self->pending.size();
  for (std::span<const uint8_t> packet : packets) appendFrame(self->pending, packet);
  w->end = self->pending.size();
  self->waiters.push_back(w);
  while (w->state == Waiter::State::kQueued || w->state == Waiter::State::kInFlight) {
    auto [ec] = co_await w->timer.async_wait(use_tuple);
    if (w->state == Waiter::State::kDone) break;
    if (ec == asio::error::operation_aborted) {
      // This caller was cancelled. A frame still queued is taken out again;
      // one already in the write in flight goes out whole regardless.
      if (w->state == Waiter::State::kQueued) self->Unqueue(*w);
      w->state = Waiter::State::kAbandoned;
      co_return Error::Canceled();
    }
  }
  co_return w->result;
}

void Tunnel::Impl::Close() {
  if (closed) return;
  closed = true;
  conn->Close();
  // The write in flight fails through the connection; frames still queued
  // behind it will never be written.
  FailQueued(Error::Closed());
}

Tunnel::Tunnel(std::unique_ptr<Conn> conn) : impl_(std::make_shared<Impl>(std::move(conn))) {}

Tunnel::~Tunnel() {
  if (impl_) impl_->Close();
}

awaitable<Result<std::vector<uint8_t>>> Tunnel::ReadPacket() { return Impl::ReadCopy(impl_); }

awaitable<Result<std::span<const uint8_t>>> Tunnel::ReadPacketView() { return Impl::Read(impl_); }

awaitable<Error> Tunnel::WritePacket(std::span<const uint8_t> packet) {
  const std::span<const uint8_t> one[1] = {packet};
  co_return co_await Impl::Write(impl_, one);
}

awaitable<Error> Tunnel::WritePackets(std::span<const std::span<const uint8_t>> packets) {
  return Impl::Write(impl_, packets);
}

Error Tunnel::Close() {
  impl_->Close();
  return Error();
}

}  // namespace kestrel::sslvpn
