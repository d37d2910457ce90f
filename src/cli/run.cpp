// Implements the runner: credentials, server name, signals, login, tunnel,
// stack, SOCKS5 listener, the two long-running tasks and the shut-down order.
#include "cli/run.h"

#include <boost/asio/experimental/channel.hpp>

#include "base/context.h"
#include "base/defer.h"
#include "base/log.h"
#include "cli/listen_options.h"
#include "cli/system_version.h"
#include "netstack/netstack.h"
#include "proxy/server.h"
#include "sslvpn/client.h"
#include "sslvpn/tunnel.h"

namespace kestrel::cli {
namespace {

using ResultQueue = asio::experimental::channel<void(boost::system::error_code, Error)>;

constexpr const char* kClientVersion = "1.1.17.260421";

// Opens the host's TCP listener at a host:port text; an empty host means
// every local address.
Result<std::shared_ptr<asio::ip::tcp::acceptor>> Listen(asio::io_context& io,
                                                        const std::string& address) {
  auto fail = [&](const std::string& step, const boost::system::error_code& ec) {
    return Error::Wrap("listen tcp " + address, Error::Wrap(step, Error::FromCode(ec)));
  };
  auto split = SplitHostPort(address);
  if (!split.ok()) return Error::Wrap("listen tcp " + address, split.error());
  auto port = LookupTcpPort(split->second);
  if (!port.ok()) return Error::Wrap("listen tcp " + address, port.error());

  asio::ip::tcp::endpoint endpoint(asio::ip::address_v4::any(), *port);
  if (!split->first.empty()) {
    boost::system::error_code ec;
    asio::ip::tcp::resolver resolver(io);
    auto results = resolver.resolve(split->first, split->second, ec);
    if (ec || results.empty()) return fail("lookup " + split->first, ec);
    endpoint = results.begin()->endpoint();
  }
  auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(io);
  boost::system::error_code ec;
  acceptor->open(endpoint.protocol(), ec);
  if (ec) return fail("socket", ec);
  SetListenAddressOptions(*acceptor);
  acceptor->bind(endpoint, ec);
  if (ec) return fail("bind", ec);
  acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return acceptor;
}

// Runs one long-running task and leaves its result in the queue.
void StartTask(asio::io_context& io, std::shared_ptr<ResultQueue> queue,
               std::function<awaitable<Error>()> task) {
  asio::co_spawn(
      io,
      [queue, task = std::move(task)]() -> awaitable<void> {
        Error err = co_await task();
        queue->try_send(boost::system::error_code(), std::move(err));
      },
      [](std::exception_ptr ep) {
        if (ep) std::rethrow_exception(ep);
      });
}

}  // namespace

std::string joinAddresses(const std::vector<IPAddr>& addrs) {
  std::string out;
  for (const IPAddr& a : addrs) {
    if (!out.empty()) out += ',';
    out += a.ToString();
  }
  return out;
}

std::string joinPrefixes(const std::vector<IPv4Prefix>& prefixes) {
  std::string out;
  for (const IPv4Prefix& p : prefixes) {
    if (!out.empty()) out += ',';
    out += p.ToString();
  }
  return out;
}

awaitable<Error> run(asio::io_context& io, std::string gateway, std::string serverName,
                     std::string listen, std::string username, std::string password,
                     bool insecure, std::chrono::nanoseconds timeout) {
  // R1: nothing is registered or logged before the credentials are checked.
  if (username.empty() || password.empty()) {
    co_return Error("VPN credentials are required; set KESTREL_USERNAME and KESTREL_PASSWORD");
  }
  // R2: the TLS server name.
  if (serverName.empty()) {
    auto split = SplitHostPort(gateway);
    if (!split.ok()) co_return Error::Wrap("invalid gateway", split.error());
    serverName = split->first;
  }
  // R3: the run's context, cancelled by SIGINT or SIGTERM. Destroying the
  // canceler restores the signals' default actions; it is the last clean-up.
  Context runCtx = Context::Background();
  SignalCanceler signals(io, runCtx);

  // R4, R5, R6.
  sslvpn::Client client;
  client.Address = gateway;
  client.ServerName = serverName;
  client.Version = kClientVersion;
  client.SystemVersion = SystemVersion();
  client.InsecureSkipVerify = insecure;
  client.Timeout = timeout;

  Logger& log = StdLogger();
  log.Log("logging in to " + gateway + " as " + username);
  auto cookie = co_await client.Login(runCtx, username, std::move(password));
  if (!cookie.ok()) co_return cookie.error();

  // S1, S2: the tunnel. The run's context is not passed on: an interrupt
  // takes effect once OpenTunnel has returned under its own time limit.
  auto opened = co_await client.OpenTunnel(std::move(*cookie));
  if (!opened.ok()) co_return opened.error();
  std::shared_ptr<sslvpn::Tunnel> tunnel = std::move(opened->tunnel);
  const sslvpn::TunnelConfig config = std::move(opened->config);
  Defer closeTunnel([tunnel] { tunnel->Close(); });

  // S3, S4.
  log.Log("VPN address " + config.VirtualIP.ToString() + "/" + std::to_string(config.PrefixLen) +
          ", gateway " + config.Gateway.ToString() + ", DNS " + joinAddresses(config.DNS) +
          ", routes " + joinPrefixes(config.Routes));

  // S5: the stack.
  netstack::StackConfig stackConfig;
  stackConfig.address = config.VirtualIP;
  stackConfig.prefix_len = config.PrefixLen;
  stackConfig.dns_servers = config.DNS;
  auto made = netstack::Netstack::New(io, stackConfig);
  if (!made.ok()) co_return made.error();
  std::shared_ptr<netstack::Netstack> stack = std::move(*made);
  Defer closeStack([stack] { stack->Close(); });

  // S6: the listener, opened only now, so a busy port shows up after the login.
  auto listened = Listen(io, listen);
  if (!listened.ok()) co_return Error::Wrap("listen for SOCKS5", listened.error());
  std::shared_ptr<asio::ip::tcp::acceptor> listener = *listened;
  Defer closeListener([listener] {
    boost::system::error_code ignored;
    listener->close(ignored);
  });

  // S7, S8: the proxy's own logger and the server, bound to this run's stack.
  auto proxyLog = std::make_shared<Logger>(2, "");
  auto server = std::make_shared<proxy::Server>();
  server->DialContext = [stack](Context ctx, std::string network, std::string address) {
    return stack->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  server->LookupIPv4 = [stack](Context ctx, std::string host) {
    return stack->LookupIPv4(std::move(ctx), std::move(host));
  };
  server->Logger = proxyLog.get();

  // S9, S10: the service context and the result queue of capacity 2.
  Context serviceCtx = runCtx.WithCancel();
  Defer cancelService([serviceCtx] { serviceCtx.Cancel(); });
  auto results = std::make_shared<ResultQueue>(io, 2);

  // S11: the two long-running tasks. They share ownership of what they
  // borrow, so nothing is freed under them after the runner returns.
  StartTask(io, results, [stack, tunnel, serviceCtx]() -> awaitable<Error> {
    co_return co_await stack->RunPacketPump(serviceCtx, *tunnel);
  });
  StartTask(io, results, [server, listener, serviceCtx, proxyLog]() -> awaitable<Error> {
    co_return co_await server->Serve(serviceCtx, *listener);
  });

  // S12.
  boost::system::error_code ec;
  auto bound = listener->local_endpoint(ec);
  log.Log("SOCKS5 proxy listening on " +
          JoinHostPort(bound.address().to_string(), std::to_string(bound.port())));

  // S13: the first result decides.
  auto [recvEc, first] = co_await results->async_receive(use_tuple);

  // S14: shut down, and wait for the other task as well, so that nothing
  // runs on past the runner; S16 runs the registered clean-ups on the way out.
  // Closing the stack fails the relays' pending operations (a write waiting
  // for a gateway that stopped reading would otherwise wait for ever), so
  // that the SOCKS5 server's wait for its connections ends.
  serviceCtx.Cancel();
  tunnel->Close();
  listener->close(ec);
  stack->Close();
  if (!recvEc) co_await results->async_receive(use_tuple);

  // S15.
  if (recvEc) co_return Error::FromCode(recvEc);
  if (IsCleanEnd(first)) co_return Error();
  co_return first;
}

}  // namespace kestrel::cli
