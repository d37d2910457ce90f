// Implements the byte-level SOCKS5 exchange: greeting, CONNECT request and replies.
#include "proxy/socks_wire.h"

#include <algorithm>
#include <array>

#include "base/big_endian.h"
#include "base/ip.h"

namespace kestrel::proxy {
namespace {

// Speaks the proxy's side of the SOCKS5 opening over a connection, keeping nothing between calls.
// The order is fixed: negotiate, then readRequest, then a writeReply from the caller once it knows
// how the dial went. When readRequest refuses a command or an address type it has already replied,
// so the caller must not reply again. Reads ask for exact lengths, which leaves bytes sent after
// the request for the relay.
constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

Error UnsupportedVersion(uint8_t version) {
  return Error("unsupported SOCKS version " + std::to_string(version));
}

}  // namespace

awaitable<Error> negotiate(Conn& conn) {
  std::array<uint8_t, 2> head{};  // VER, NMETHODS
  if (Error err = co_await ReadFull(conn, asio::buffer(head))) co_return err;
  if (head[0] != kVersion) co_return UnsupportedVersion(head[0]);

  // A one-byte count announces at most 255 methods, so the list always fits.
  std::array<uint8_t, 255> methods{};
  const size_t count = head[1];
  if (Error err = co_await ReadFull(conn, asio::buffer(methods.data(), count))) co_return err;

  // Only "no authentication" is ever chosen, wherever the client lists it.
  if (std::find(methods.begin(), methods.begin() + count, kMethodNoAuth) !=
      methods.begin() + count) {
    static constexpr std::array<uint8_t, 2> kAccept{kVersion, kMethodNoAuth};
    co_return co_await WriteAll(conn, asio::buffer(kAccept));
  }
  static constexpr std::array<uint8_t, 2> kNoAcceptable{kVersion, 0xFF};
  co_await WriteAll(conn, asio::buffer(kNoAcceptable));  // the refusal is what we report
  co_return Error("client did not offer SOCKS5 no-auth method");
}

awaitable<Result<Request>> readRequest(Conn& conn) {
  std::array<uint8_t, 4> head{};  // VER, CMD, RSV, ATYP
  if (Error err = co_await ReadFull(conn, asio::buffer(head))) co_return err;
  if (head[0] != kVersion) co_return UnsupportedVersion(head[0]);
  // Checked before the address is read, so a refused request leaves its address and port unread in
  // the stream.
  if (head[1] != kCommandConnect) {
    co_await writeReply(conn, kReplyCommandNotSupported);
    co_return Error("unsupported SOCKS command " + std::to_string(head[1]));
  }
  // RSV (head[2]) is not examined.

  Request req;
  switch (head[3]) {
    case kAddrIPv4: {
      std::array<uint8_t, 4> addr{};
      if (Error err = co_await ReadFull(conn, asio::buffer(addr))) co_return err;
      // Turned into text so that addresses and names reach the caller's lookup in the same form.
      req.host = IPAddr::V4(addr).ToString();
      break;
    }
    case kAddrDomain: {
      uint8_t len = 0;
      if (Error err = co_await ReadFull(conn, asio::buffer(&len, 1))) co_return err;
      // Sized first, so that the read fills the string in place and stops right before the port.
      req.host.resize(len);
      if (Error err = co_await ReadFull(conn, asio::buffer(req.host))) co_return err;
      break;
    }
    case kAddrIPv6:
      // Refused before its 16 address bytes are read.
      co_await writeReply(conn, kReplyAddressTypeNotSupported);
      co_return Error("IPv6 SOCKS destinations are not supported");
    default:
      co_await writeReply(conn, kReplyAddressTypeNotSupported);
      co_return Error("unsupported SOCKS address type " + std::to_string(head[3]));
  }

  std::array<uint8_t, 2> port{};
  if (Error err = co_await ReadFull(conn, asio::buffer(port))) co_return err;
  // High byte first: 0x01 0xBB is 1 * 256 + 187 = 443.
  req.port = LoadBE16(port.data());
  co_return req;
}

awaitable<Error> writeReply(Conn& conn, uint8_t code,
                            std::optional<asio::ip::tcp::endpoint> bound) {
  // Address bytes sit at 4 to 7 and the port at 8 and 9. The type stays IPv4 whatever `bound`
  // holds, which keeps the length at 10.
  std::array<uint8_t, 10> reply{kVersion, code, 0x00, kAddrIPv4, 0, 0, 0, 0, 0, 0};
  if (bound) {
    const asio::ip::address addr = bound->address();
    // Tested first because to_v6 throws on an IPv4 address.
    if (addr.is_v4()) {
      const auto b = addr.to_v4().to_bytes();
      std::copy(b.begin(), b.end(), reply.begin() + 4);
    } else if (addr.to_v6().is_v4_mapped()) {
      const auto b = addr.to_v6().to_bytes();
      std::copy(b.begin() + 12, b.end(), reply.begin() + 4);
    }
    // Outside the address branches, so a plain IPv6 endpoint still reports its port.
    StoreBE16(&reply[8], bound->port());
  }
  co_return co_await WriteAll(conn, asio::buffer(reply));
}

}  // namespace kestrel::proxy
