// Measures tunnel frame decoding and encoding: Tunnel::ReadPacket and
// Tunnel::WritePacket over in-memory connections, beside a baseline that
// reads each frame with two exact-size reads into two fresh buffers and
// writes each frame from a fresh buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "base/conn.h"
#include "sslvpn/tunnel.h"

namespace kestrel::sslvpn {
namespace {

void Rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

// An endless stream of identical frames, handed out at most `chunk` bytes per
// read (a TLS connection hands out at most one 16 KiB record per read). Each
// read completes through the io_context, as an Asio stream read does even
// when its data is already buffered.
class FrameSource final : public Conn {
 public:
  FrameSource(size_t packetSize, size_t chunk) : chunk_(chunk) {
    // Enough whole frames that a read never needs more than one wrap.
    const size_t frame = 4 + packetSize;
    const size_t frames = std::max<size_t>(2, (4 * chunk + frame - 1) / frame);
    for (size_t i = 0; i < frames; ++i) {
      stream_.insert(stream_.end(), {0, 0, uint8_t(packetSize >> 8), uint8_t(packetSize)});
      stream_.insert(stream_.end(), packetSize, uint8_t(0x45));
    }
  }
  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    size_t n = std::min(buf.size(), chunk_);
    size_t done = 0;
    auto* out = static_cast<uint8_t*>(buf.data());
    while (done < n) {
      const size_t take = std::min(n - done, stream_.size() - pos_);
      std::memcpy(out + done, stream_.data() + pos_, take);
      done += take;
      pos_ = (pos_ + take) % stream_.size();
    }
    co_return n;
  }
  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override { co_return buf.size(); }
  void Close() override {}
  asio::ip::tcp::endpoint LocalEndpoint() const override { return {}; }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return {}; }

 private:
  std::vector<uint8_t> stream_;
  size_t pos_ = 0;
  size_t chunk_;
};

// Accepts every write; each write completes through the io_context, as a
// socket write would, so that other writers can queue up meanwhile.
class Sink final : public Conn {
 public:
  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer) override { co_return Error::Eof(); }
  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    ++writes;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return buf.size();
  }
  void Close() override {}
  asio::ip::tcp::endpoint LocalEndpoint() const override { return {}; }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return {}; }
  size_t writes = 0;
};

constexpr size_t kTlsRecord = 16 * 1024;

void BM_ReadPacket(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  Tunnel tunnel(std::make_unique<FrameSource>(size, kTlsRecord));
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (auto _ : state) {
          Result<std::vector<uint8_t>> r = co_await tunnel.ReadPacket();
          if (!r.ok()) state.SkipWithError(r.error().message().c_str());
          benchmark::DoNotOptimize(r);
        }
      },
      Rethrow);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Two exact-size reads and two fresh buffers per frame.
void BM_ReadPacketBaseline(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  FrameSource conn(size, kTlsRecord);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (auto _ : state) {
          std::vector<uint8_t> header(4);
          Error err = co_await ReadFull(conn, asio::buffer(header));
          std::vector<uint8_t> payload(static_cast<size_t>(header[2] << 8 | header[3]));
          if (!err) err = co_await ReadFull(conn, asio::buffer(payload));
          if (err) state.SkipWithError(err.message().c_str());
          benchmark::DoNotOptimize(payload);
        }
      },
      Rethrow);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_WritePacket(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  Tunnel tunnel(std::make_unique<Sink>());
  const std::vector<uint8_t> packet(size, 0x45);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (auto _ : state) {
          Error err = co_await tunnel.WritePacket(packet);
          if (err) state.SkipWithError(err.message().c_str());
        }
      },
      Rethrow);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// A fresh frame buffer per packet, written whole.
void BM_WritePacketBaseline(benchmark::State& state) {
  const auto size = static_cast<size_t>(state.range(0));
  asio::io_context io;
  Sink conn;
  const std::vector<uint8_t> packet(size, 0x45);
  asio::co_spawn(
      io,
      [&]() -> awaitable<void> {
        for (auto _ : state) {
          std::vector<uint8_t> frame(4 + size);
          frame[2] = uint8_t(size >> 8);
          frame[3] = uint8_t(size);
          std::memcpy(frame.data() + 4, packet.data(), size);
          Error err = co_await writeFull(conn, frame);
          if (err) state.SkipWithError(err.message().c_str());
        }
      },
      Rethrow);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Several writers at once on a connection whose writes take a trip through
// the io_context: frames that queue behind a write go out together.
void BM_WritePacketConcurrent(benchmark::State& state) {
  const auto writers = static_cast<size_t>(state.range(0));
  constexpr size_t kSize = 1400;
  asio::io_context io;
  auto sink = std::make_unique<Sink>();
  Sink& conn = *sink;
  Tunnel tunnel(std::move(sink));
  const std::vector<uint8_t> packet(kSize, 0x45);
  size_t frames = 0;
  for (auto _ : state) {
    // One round: every writer writes 64 frames.
    for (size_t w = 0; w < writers; ++w) {
      asio::co_spawn(
          io,
          [&]() -> awaitable<void> {
            for (int i = 0; i < 64; ++i) {
              Error err = co_await tunnel.WritePacket(packet);
              if (err) state.SkipWithError(err.message().c_str());
            }
          },
          Rethrow);
    }
    io.restart();
    io.run();
    frames += writers * 64;
  }
  state.SetBytesProcessed(static_cast<int64_t>(frames * kSize));
  state.SetItemsProcessed(static_cast<int64_t>(frames));
  state.counters["writes_per_frame"] =
      benchmark::Counter(static_cast<double>(conn.writes) / static_cast<double>(frames));
}

BENCHMARK(BM_ReadPacket)->Arg(64)->Arg(576)->Arg(1500)->Arg(16384)->Arg(65535);
BENCHMARK(BM_ReadPacketBaseline)->Arg(64)->Arg(576)->Arg(1500)->Arg(16384)->Arg(65535);
BENCHMARK(BM_WritePacket)->Arg(64)->Arg(1500)->Arg(65535);
BENCHMARK(BM_WritePacketBaseline)->Arg(64)->Arg(1500)->Arg(65535);
BENCHMARK(BM_WritePacketConcurrent)->Arg(1)->Arg(4)->Arg(16);

}  // namespace
}  // namespace kestrel::sslvpn

BENCHMARK_MAIN();
