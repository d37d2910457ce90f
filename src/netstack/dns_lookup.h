// Name lookup through the tunnel: choosing the gateway's DNS server, the DNS
// dialer that reaches it through the user-space stack, and a small stub
// resolver that asks it for A records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/conn.h"
#include "base/context.h"
#include "base/ip.h"
#include "base/result.h"

namespace kestrel::netstack {

/// The first entry of `dns` that is a plain IPv4 address other than 0.0.0.0;
/// "VPN did not provide an IPv4 DNS server" when there is none.
Result<IPAddr> ChooseDnsServer(const std::vector<IPAddr>& dns);

/// Opens a connection for the resolver: (ctx, network, proposed server address).
/// Stream networks give a byte stream (DNS messages with a two-byte length
/// prefix); datagram networks give a Conn whose reads and writes are whole
/// datagrams.
using DnsDialer = std::function<awaitable<Result<std::unique_ptr<Conn>>>(
    Context ctx, std::string network, std::string address)>;

/// The dialer that reaches `server`, port 53, through the user-space stack,
/// whatever address the resolver proposes: "tcp"/"tcp4" open a TCP
/// connection (honouring ctx), "udp"/"udp4" a connected UDP endpoint; any
/// other network fails with "unsupported DNS network " and the network quoted.
/// Its connections
/// must be used on the lwIP thread while the Netstack is open.
DnsDialer MakeDnsDialer(IPAddr server);

/// How patient the stub resolver is.
struct ResolverOptions {
  /// Datagram exchanges before giving up; each waits `timeout` for its reply.
  int attempts = 3;
  std::chrono::nanoseconds timeout = std::chrono::seconds(2);
};

/// The stub resolver: asks for the A records of `host` over connections from
/// `dial`, first by datagram ("udp") and, when the reply is truncated, once
/// more over a stream ("tcp"). No hosts file, no search list, no cache.
/// `server` is the address it proposes to the dialer. Returns the addresses
/// in the order of the reply (possibly none). Errors read "lookup <host>: ..."
/// ("no such host", "server misbehaving", "i/o timeout", the dial or I/O
/// error, or ctx's error, whose identity is kept).
awaitable<Result<std::vector<IPAddr>>> ResolveIPv4(Context ctx, const DnsDialer& dial,
                                                   std::string server, std::string host,
                                                   ResolverOptions options = {});

/// Resolves a host name (not an IP literal) to one IPv4 address with the
/// first usable server of `dns`: the first plain IPv4 address of the reply,
/// or the quoted host followed by " has no IPv4 address". `makeDialer` builds the dialer for the
/// chosen server (MakeDnsDialer through the stack).
awaitable<Result<IPAddr>> LookupIPv4Name(Context ctx, const std::vector<IPAddr>& dns,
                                         std::string host,
                                         const std::function<DnsDialer(IPAddr)>& makeDialer,
                                         ResolverOptions options = {});

/// The same through the stack, as Netstack::LookupIPv4 uses it.
awaitable<Result<IPAddr>> LookupIPv4Name(Context ctx, const std::vector<IPAddr>& dns,
                                         std::string host);

}  // namespace kestrel::netstack
