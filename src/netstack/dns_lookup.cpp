// Implements name lookup through the tunnel: the DNS server choice, the DNS
// dialer on the user-space stack, and the stub resolver.
//
// The resolver's transport is our own coroutine code, and c-ares only builds
// the query (ares_create_query) and parses the reply (ares_parse_a_reply).
// c-ares can also drive sockets of ours (ares_set_socket_functions), but its
// socket interface is synchronous and readiness-based (EAGAIN, fd numbers,
// ares_process_fd), while our stack's endpoints are coroutine operations;
// bridging them takes fake descriptors and careful re-entrancy, whereas a
// direct exchange is short, honours the caller's Context and its
// cancellation at every step, and keeps each query's retries visible here.
#include "netstack/dns_lookup.h"

#include <ares.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <random>
#include <string_view>

#include "base/big_endian.h"
#include "base/format.h"
#include "netstack/tcp_dial.h"
#include "netstack/udp_conn.h"

namespace kestrel::netstack {
namespace {

constexpr uint16_t kDnsPort = 53;
// Without EDNS a datagram reply holds at most 512 bytes; a bigger buffer
// just tolerates servers that send more.
constexpr size_t kDatagramBuffer = 4096;
constexpr uint16_t kFlagQr = 0x8000;
constexpr uint16_t kFlagTc = 0x0200;
constexpr int kRcodeNxDomain = 3;

uint16_t NewQueryId() {
  static std::mt19937 rng(std::random_device{}());
  return static_cast<uint16_t>(rng());
}

/// Whether `name` can be asked for: letters, digits, '-' and '_' in labels
/// of 1 to 63 bytes, at most 253 bytes without the optional final dot.
/// Anything else (backslashes, spaces, empty labels) never reaches the wire.
bool IsDomainName(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return true;
}

/// Whether `reply` answers `query`: same id, a reply, and the same question
/// (names compared without regard to ASCII case).
bool Answers(const std::vector<uint8_t>& reply, const std::vector<uint8_t>& query) {
  if (reply.size() < query.size() || reply.size() < 12) return false;
  if (LoadBE16(&reply[0]) != LoadBE16(&query[0]) || !(LoadBE16(&reply[2]) & kFlagQr)) return false;
  if (LoadBE16(&reply[4]) != 1) return false;
  for (size_t i = 12; i < query.size(); ++i) {
    if (std::tolower(reply[i]) != std::tolower(query[i])) return false;
  }
  return true;
}

awaitable<Result<std::vector<uint8_t>>> DatagramExchange(Conn& conn,
                                                        const std::vector<uint8_t>& query) {
  Result<size_t> sent = co_await conn.WriteSome(asio::buffer(query));
  if (!sent.ok()) co_return sent.error();
  std::vector<uint8_t> buf(kDatagramBuffer);
  for (;;) {
    Result<size_t> n = co_await conn.ReadSome(asio::buffer(buf));
    if (!n.ok()) co_return n.error();
    std::vector<uint8_t> reply(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    // Stray or forged datagrams are ignored; the attempt's time limit still runs.
    if (Answers(reply, query)) co_return reply;
  }
}

awaitable<Result<std::vector<uint8_t>>> StreamExchange(Conn& conn,
                                                      const std::vector<uint8_t>& query) {
  std::vector<uint8_t> framed(2 + query.size());
  StoreBE16(framed.data(), static_cast<uint16_t>(query.size()));
  std::copy(query.begin(), query.end(), framed.begin() + 2);
  if (Error err = co_await WriteAll(conn, asio::buffer(framed))) co_return err;
  std::array<uint8_t, 2> len;
  if (Error err = co_await ReadFull(conn, asio::buffer(len))) co_return err;
  std::vector<uint8_t> reply(LoadBE16(len.data()));
  if (Error err = co_await ReadFull(conn, asio::buffer(reply))) co_return err;
  if (!Answers(reply, query)) co_return Error("server misbehaving");
  co_return reply;
}

/// One exchange on a fresh connection, limited to `timeout`. A time-out
/// gives Timeout; the end of ctx gives ctx's error.
awaitable<Result<std::vector<uint8_t>>> Exchange(const Context& ctx, const DnsDialer& dial,
                                                 const std::string& server, bool stream,
                                                 const std::vector<uint8_t>& query,
                                                 std::chrono::nanoseconds timeout) {
  auto ex = co_await asio::this_coro::executor;
  Context attempt = ctx.WithTimeout(ex, timeout);
  Result<std::unique_ptr<Conn>> dialed = co_await dial(attempt, stream ? "tcp" : "udp", server);
  Result<std::vector<uint8_t>> reply = Error("no reply");
  if (dialed.ok()) {
    Conn& conn = **dialed;
    {
      // Ending the attempt closes the connection, which fails whatever
      // read or write is pending.
      Context::Registration closer = attempt.OnDone([&conn] { conn.Close(); });
      // (No co_await inside ?: here: GCC 12 miscompiles that.)
      if (stream) {
        reply = co_await StreamExchange(conn, query);
      } else {
        reply = co_await DatagramExchange(conn, query);
      }
    }
    conn.Close();
  } else {
    reply = dialed.error();
  }
  if (!reply.ok() && attempt.done()) {
    co_return ctx.done() ? ctx.err() : Error::Timeout();
  }
  co_return reply;
}

/// Reads the addresses out of a reply; `prefix` is "lookup <host>".
Result<std::vector<IPAddr>> Interpret(const std::string& prefix,
                                      const std::vector<uint8_t>& reply) {
  int rcode = LoadBE16(&reply[2]) & 0xF;
  if (rcode == kRcodeNxDomain) return Error::Wrap(prefix, Error("no such host"));
  if (rcode != 0) return Error::Wrap(prefix, Error("server misbehaving"));
  std::array<ares_addrttl, 64> found;
  int count = static_cast<int>(found.size());
  int status = ares_parse_a_reply(reply.data(), static_cast<int>(reply.size()), nullptr,
                                  found.data(), &count);
  if (status == ARES_ENODATA) return std::vector<IPAddr>{};
  if (status != ARES_SUCCESS) return Error::Wrap(prefix, Error("cannot parse DNS reply"));
  std::vector<IPAddr> addrs;
  for (int i = 0; i < count; ++i) {
    const auto* b = reinterpret_cast<const uint8_t*>(&found[static_cast<size_t>(i)].ipaddr);
    addrs.push_back(IPAddr::V4({b[0], b[1], b[2], b[3]}));
  }
  return addrs;
}

awaitable<Result<std::unique_ptr<Conn>>> DialDns(Context ctx, IPAddr server,
                                                 std::string network) {
  if (network == "tcp" || network == "tcp4") {
    co_return co_await DialTcp(std::move(ctx), server, kDnsPort);
  }
  if (network == "udp" || network == "udp4") {
    auto conn = std::make_unique<UdpConn>(co_await asio::this_coro::executor);
    if (Error err = conn->Connect(server, kDnsPort)) co_return err;
    co_return std::unique_ptr<Conn>(std::move(conn));
  }
  co_return Error("unsupported DNS network " + Quote(network));
}

}  // namespace

Result<IPAddr> ChooseDnsServer(const std::vector<IPAddr>& dns) {
  for (const IPAddr& addr : dns) {
    if (addr.IsV4() && !addr.IsUnspecified()) return addr;
  }
  return Error("VPN did not provide an IPv4 DNS server");
}

DnsDialer MakeDnsDialer(IPAddr server) {
  // The proposed address is ignored: every connection goes to `server`.
  return [server](Context ctx, std::string network, std::string) {
    return DialDns(std::move(ctx), server, std::move(network));
  };
}

awaitable<Result<std::vector<IPAddr>>> ResolveIPv4(Context ctx, const DnsDialer& dial,
                                                   std::string server, std::string host,
                                                   ResolverOptions options) {
  const std::string prefix = "lookup " + host;
  if (ctx.done()) co_return Error::Wrap(prefix, ctx.err());
  if (!IsDomainName(host)) co_return Error::Wrap(prefix, Error("no such host"));

  static const bool aresReady = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  unsigned char* raw = nullptr;
  int rawLen = 0;
  if (!aresReady ||
      ares_create_query(host.c_str(), 1 /* IN */, 1 /* A */, NewQueryId(), 1, &raw, &rawLen,
                        0) != ARES_SUCCESS) {
    co_return Error::Wrap(prefix, Error("no such host"));
  }
  std::vector<uint8_t> query(raw, raw + rawLen);
  ares_free_string(raw);

  Error last = Error::Timeout();
  for (int attempt = 0; attempt < std::max(options.attempts, 1); ++attempt) {
    // A fresh id (and a fresh port) for every attempt.
    uint16_t id = NewQueryId();
    StoreBE16(query.data(), id);
    Result<std::vector<uint8_t>> reply =
        co_await Exchange(ctx, dial, server, false, query, options.timeout);
    if (ctx.done()) co_return Error::Wrap(prefix, ctx.err());
    if (!reply.ok()) {
      last = reply.error();
      if (last.kind() == ErrorKind::kTimeout) continue;  // only silence is retried
      co_return Error::Wrap(prefix, last);
    }
    if (LoadBE16(&(*reply)[2]) & kFlagTc) {
      // Truncated: the whole answer comes over a stream.
      reply = co_await Exchange(ctx, dial, server, true, query, options.timeout);
      if (ctx.done()) co_return Error::Wrap(prefix, ctx.err());
      if (!reply.ok()) co_return Error::Wrap(prefix, reply.error());
    }
    co_return Interpret(prefix, *reply);
  }
  co_return Error::Wrap(prefix, last);
}

awaitable<Result<IPAddr>> LookupIPv4Name(Context ctx, const std::vector<IPAddr>& dns,
                                         std::string host,
                                         const std::function<DnsDialer(IPAddr)>& makeDialer,
                                         ResolverOptions options) {
  Result<IPAddr> server = ChooseDnsServer(dns);
  if (!server.ok()) co_return server.error();
  DnsDialer dial = makeDialer(*server);
  Result<std::vector<IPAddr>> addrs =
      co_await ResolveIPv4(std::move(ctx), dial, JoinHostPort(server->ToString(), "53"), host,
                           options);
  if (!addrs.ok()) co_return addrs.error();
  for (const IPAddr& addr : *addrs) {
    if (addr.IsV4()) co_return addr;
  }
  co_return Error(Quote(host) + " has no IPv4 address");
}

awaitable<Result<IPAddr>> LookupIPv4Name(Context ctx, const std::vector<IPAddr>& dns,
                                         std::string host) {
  co_return co_await LookupIPv4Name(std::move(ctx), dns, std::move(host), &MakeDnsDialer);
}

}  // namespace kestrel::netstack
