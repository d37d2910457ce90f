// Implements Client::OpenTunnel: the tunnel request on a new TLS connection,
// the configuration answer under one bootstrap deadline, and the hand-over
// of the connection to a Tunnel.
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sslvpn/client.h"
#include "sslvpn/tunnel.h"
#include "sslvpn/tunnel_config.h"

#include "base/big_endian.h"
#include "base/defer.h"
#include "base/format.h"

namespace kestrel::sslvpn {
namespace {

constexpr size_t kCookieSize = 32;
constexpr uint16_t kRequestType = 0x0101;
constexpr uint16_t kConfigType = 0x0201;
constexpr size_t kMinConfigPayload = 24;

// Now plus `d`, saturating instead of wrapping for very long time limits.
std::chrono::steady_clock::time_point DeadlineAfter(std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  if (d >= room) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

}  // namespace

awaitable<Result<OpenedTunnel>> Client::OpenTunnel(std::string cookie) const {
  if (cookie.size() != kCookieSize) {
    co_return Error("sslvpn_logincookie must be 32 bytes, got " + std::to_string(cookie.size()));
  }

  Result<std::unique_ptr<GatewayConn>> dialed = co_await dialTLS();
  if (!dialed) co_return Error::Wrap("dial tunnel TLS", dialed.error());
  std::unique_ptr<GatewayConn> conn = std::move(dialed).value();
  Defer closeConn([c = conn.get()] { c->Close(); });

  // One absolute deadline covers the request and the whole answer.
  const auto deadline = DeadlineAfter(timeout());
  if (Error err = conn->SetDeadline(deadline)) {
    co_return Error::Wrap("set tunnel bootstrap deadline", err);
  }

  // Type 0x0101, a zero field (not the cookie's length), then the cookie.
  std::array<uint8_t, 4 + kCookieSize> request{};
  StoreBE16(request.data(), kRequestType);
  std::copy(cookie.begin(), cookie.end(), request.begin() + 4);
  if (Error err = co_await writeFull(*conn, request)) {
    co_return Error::Wrap("send tunnel request", err);
  }

  std::array<uint8_t, 4> header{};
  if (Error err = co_await ReadFull(*conn, asio::buffer(header))) {
    co_return Error::Wrap("read tunnel config header", err);
  }
  const uint16_t type = LoadBE16(header.data());
  if (type != kConfigType) co_return Error("unexpected tunnel config type " + Hex04(type));
  const size_t declared = LoadBE16(header.data() + 2);
  if (declared < kMinConfigPayload) {
    co_return Error("tunnel config payload too short: " + std::to_string(declared));
  }
  // At most 65535 bytes: the length field is 16 bits.
  std::vector<uint8_t> message(4 + declared);
  std::copy(header.begin(), header.end(), message.begin());
  if (Error err = co_await ReadFull(*conn, asio::buffer(message.data() + 4, declared))) {
    co_return Error::Wrap("read tunnel config payload", err);
  }

  Result<TunnelConfig> config = parseTunnelConfig(message);
  if (!config) co_return config.error();

  if (Error err = conn->SetDeadline(std::nullopt)) {
    co_return Error::Wrap("clear tunnel deadline", err);
  }
  closeConn.Dismiss();
  OpenedTunnel opened;
  opened.tunnel = std::make_unique<Tunnel>(std::move(conn));
  opened.config = std::move(config).value();
  co_return opened;
}

}  // namespace kestrel::sslvpn
