// Fuzz target: the stub resolver's handling of DNS replies from the tunnel:
// datagram replies (matching, truncation, retries), the stream fallback with
// its length prefix, and the reading of the answers. The input is a list of
// records, each a 16-bit big-endian length and that many bytes: every
// datagram read takes the next record as one datagram, every stream
// connection takes the next record as its byte stream. The query id is
// written over the first two bytes of each reply, since no input can guess it.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_conn.h"
#include "netstack/dns_lookup.h"

using namespace kestrel;

namespace {

constexpr const char* kHost = "host.corp.test";

struct Records {
  std::span<const uint8_t> rest;
  bool Next(std::vector<uint8_t>& out) {
    if (rest.size() < 2) return false;
    const size_t n = std::min<size_t>(rest[0] << 8 | rest[1], rest.size() - 2);
    out.assign(rest.begin() + 2, rest.begin() + 2 + static_cast<ptrdiff_t>(n));
    rest = rest.subspan(2 + n);
    return true;
  }
};

// A connected datagram endpoint: reads and writes are whole datagrams.
class DatagramConn final : public fuzz::FuzzConn<> {
 public:
  explicit DatagramConn(Records& records) : FuzzConn({}, {}), records_(records) {}
  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    const auto* p = static_cast<const uint8_t*>(buf.data());
    if (buf.size() >= 2) id_ = {p[0], p[1]};
    co_return buf.size();
  }
  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    std::vector<uint8_t> d;
    // No more datagrams: the attempt's time limit passes.
    if (!records_.Next(d)) co_return Error::Timeout();
    if (d.size() >= 2) std::copy(id_.begin(), id_.end(), d.begin());
    const size_t n = std::min(d.size(), buf.size());
    std::copy_n(d.begin(), n, static_cast<uint8_t*>(buf.data()));
    co_return n;
  }

 private:
  Records& records_;
  std::array<uint8_t, 2> id_{};
};

// A stream connection over one record, with the id patched in after the
// length prefix once the query was written.
class StreamConn final : public fuzz::FuzzConn<> {
 public:
  StreamConn(std::vector<uint8_t> bytes, fuzz::Chunking chunking)
      : FuzzConn({}, chunking), bytes_(std::move(bytes)), chunking_(chunking) {}
  awaitable<Result<size_t>> WriteSome(asio::const_buffer buf) override {
    const auto* p = static_cast<const uint8_t*>(buf.data());
    written_.insert(written_.end(), p, p + buf.size());
    if (written_.size() >= 4) {
      for (size_t i = 0; i < 2 && 2 + i < bytes_.size(); ++i) bytes_[2 + i] = written_[2 + i];
    }
    co_return buf.size();
  }
  awaitable<Result<size_t>> ReadSome(asio::mutable_buffer buf) override {
    if (pos_ == bytes_.size()) co_return Error::Eof();
    const size_t n = chunking_.Next(std::min(buf.size(), bytes_.size() - pos_));
    std::copy_n(bytes_.begin() + static_cast<ptrdiff_t>(pos_), n,
                static_cast<uint8_t*>(buf.data()));
    pos_ += n;
    co_return n;
  }

 private:
  std::vector<uint8_t> bytes_, written_;
  fuzz::Chunking chunking_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const fuzz::Chunking chunking{data[0]};
  Records records{{data + 1, size - 1}};
  netstack::DnsDialer dial = [&](Context, std::string network,
                                 std::string) -> awaitable<Result<std::unique_ptr<Conn>>> {
    if (network == "udp") co_return std::make_unique<DatagramConn>(records);
    std::vector<uint8_t> stream;
    records.Next(stream);
    co_return std::make_unique<StreamConn>(std::move(stream), chunking);
  };
  Result<std::vector<IPAddr>> addrs = fuzz::Run(
      netstack::ResolveIPv4(Context::Background(), dial, "10.8.0.53:53", kHost));
  if (addrs) {
    for (const IPAddr& a : *addrs) KESTREL_FUZZ_CHECK(a.IsV4());
  } else {
    KESTREL_FUZZ_CHECK(addrs.error().message().starts_with(std::string("lookup ") + kHost + ": "));
  }
  return 0;
}
