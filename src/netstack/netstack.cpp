// Implements the Netstack: lwIP's interface on the stack's address, the
// packet pump's start, TCP dialing and DNS lookups.
#include "netstack/netstack.h"

#include <string>

#include "base/format.h"
#include "netstack/bbr_cc.h"
#include "netstack/close_hooks.h"
#include "netstack/dns_lookup.h"
#include "netstack/lwip_address.h"
#include "netstack/lwip_timers.h"
#include "netstack/packet_pump.h"
#include "netstack/tcp_dial.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "tcp_cc.h"

namespace kestrel::netstack {

namespace {

static_assert(TCP_MSS + 40 == InterfaceLink::kMtu,
              "segments must fill, not exceed, the tunnel's MTU");

// lwIP keeps its state in globals, so two Netstacks in one process would
// share (and tear down) each other's interface and connections.
bool netstackOpen = false;

}  // namespace

struct Netstack::Impl {
  Impl(asio::io_context& io, const StackConfig& config)
      : io(io), config(config), iface(std::make_shared<InterfaceLink>(io.get_executor())) {}
  asio::io_context& io;
  StackConfig config;
  std::shared_ptr<InterfaceLink> iface;
  std::unique_ptr<LwipTimers> timers;
  bool closed = false;
};

Netstack::Netstack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Netstack::~Netstack() { Close(); }

Result<std::unique_ptr<Netstack>> Netstack::New(asio::io_context& io, const StackConfig& config) {
  if (!config.address.IsV4()) {
    return Error("VPN address is not IPv4: " + config.address.ToString());
  }
  if (netstackOpen) {
    return Error("create netstack NIC: another netstack is already open in this process");
  }
  auto impl = std::make_unique<Impl>(io, config);
  InterfaceLink& iface = *impl->iface;
  impl->timers = std::make_unique<LwipTimers>(io.get_executor());  // also initialises lwIP

  if (!netif_add_noaddr(&iface.nif, &iface, &InterfaceLink::Init, ip_input)) {
    return Error("create netstack NIC: the stack refused the interface");
  }
  iface.attached = true;
  // Whatever fails from here on removes the interface again.
  auto detach = [&iface] {
    netif_remove(&iface.nif);
    iface.attached = false;
  };

  // lwIP reads 0.0.0.0 on an interface as "not configured" and would send
  // from it; a prefix beyond 32 bits has no mask.
  if (config.address.IsUnspecified()) {
    detach();
    return Error("add VPN address to netstack: 0.0.0.0 cannot be an interface address");
  }
  if (config.prefixLen < 0 || config.prefixLen > 32) {
    detach();
    return Error("add VPN address to netstack: invalid prefix length " +
                 std::to_string(config.prefixLen));
  }
  uint32_t mask = config.prefixLen == 0 ? 0 : ~uint32_t{0} << (32 - config.prefixLen);
  ip4_addr_t addr = ToLwipIp4(config.address.V4Uint());
  ip4_addr_t netmask = ToLwipIp4(mask);
  ip4_addr_t gw = ToLwipIp4(0);
  netif_set_addr(&iface.nif, &addr, &netmask, &gw);

  // One route: every destination goes out through this interface.
  netif_set_default(&iface.nif);
  netif_set_up(&iface.nif);
  netif_set_link_up(&iface.nif);

  // lwIP's choice for every connection opened from now on.
  tcp_cc_default = config.congestionControl == CongestionControl::kNewReno ? &tcp_cc_newreno
                                                                           : &tcp_cc_bbr;
  netstackOpen = true;
  return std::unique_ptr<Netstack>(new Netstack(std::move(impl)));
}

void Netstack::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  InterfaceLink& iface = *impl_->iface;

  // The send task wakes with no packet; the stack's later output is refused.
  iface.queue.Close();

  // Owners of connections and sockets let go of their pcbs first...
  RunCloseHooks();
  // ...then whatever lwIP still holds on our address without an owner
  // (connections finishing their close, TIME_WAIT) is aborted.
  const ip4_addr_t* ours = netif_ip4_addr(&iface.nif);
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    for (tcp_pcb* pcb = *list; pcb != nullptr;) {
      tcp_pcb* next = pcb->next;
      if (ip4_addr_eq(ip_2_ip4(&pcb->local_ip), ours)) {
        tcp_arg(pcb, nullptr);
        tcp_err(pcb, nullptr);
        tcp_abort(pcb);
      }
      pcb = next;
    }
  }

  if (iface.attached) {
    netif_remove(&iface.nif);
    iface.attached = false;
  }
  impl_->timers.reset();
  netstackOpen = false;
}

awaitable<Error> Netstack::RunPacketPump(Context ctx, PacketLink& link) {
  return PumpPackets(std::move(ctx), impl_->iface, link);
}

awaitable<Result<std::unique_ptr<Conn>>> Netstack::DialContext(Context ctx, std::string network,
                                                               std::string address) {
  if (network != "tcp" && network != "tcp4") {
    co_return Error("unsupported network " + Quote(network));
  }
  auto hostport = SplitHostPort(address);
  if (!hostport.ok()) co_return hostport.error();
  const auto& [host, portText] = *hostport;
  // The port is checked before the host, as the service lookup comes first.
  auto port = LookupTcpPort(portText);
  if (!port.ok()) co_return port.error();
  auto ip = ParseIP(host);
  if (!ip.ok() || !ip->IsV4()) {
    co_return Error("DialContext requires an IPv4 literal, got " + Quote(host));
  }
  if (impl_->closed) co_return Error::Closed();
  co_return co_await DialTcp(std::move(ctx), *ip, *port);
}

awaitable<Result<IPAddr>> Netstack::LookupIPv4(Context ctx, std::string host) {
  auto ip = ParseIP(host);
  if (ip.ok()) {
    if (ip->IsV4()) co_return *ip;
    co_return Error("IPv6 is not supported by this VPN tunnel");
  }
  if (impl_->closed) co_return Error::Closed();
  co_return co_await LookupIPv4Name(std::move(ctx), impl_->config.dnsServers, std::move(host));
}

}  // namespace kestrel::netstack
