// Implements the Netstack: lwIP's interface on the tunnel's address, the
// packet pump between that interface and the tunnel, and TCP dialing.
#include "netstack/netstack.h"

#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/waiter.h"
#include "netstack/ack_thinning.h"
#include "netstack/close_hooks.h"
#include "netstack/dns_lookup.h"
#include "netstack/lwip_address.h"
#include "netstack/lwip_timers.h"
#include "netstack/packet_queue.h"
#include "netstack/tcp_dial.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"

namespace kestrel::netstack {

namespace {

constexpr uint16_t kMtu = 1500;
static_assert(TCP_MSS + 40 == kMtu, "segments must fill, not exceed, the tunnel's MTU");

// lwIP keeps its state in globals, so two Netstacks in one process would
// share (and tear down) each other's interface and connections.
bool g_netstack_open = false;


// The interface's link: bare IPv4 packets out into the queue, in from the pump.
struct Link {
  explicit Link(const asio::any_io_executor& ex) : queue(ex) {}

  static err_t Init(netif* nif) {
    nif->output = &Link::Output;
    nif->mtu = kMtu;
    return ERR_OK;
  }

  // Called by lwIP for every packet it sends. Never waits: a full queue
  // drops the packet and tells lwIP there is no buffer (TCP retransmits).
  static err_t Output(netif* nif, pbuf* p, const ip4_addr_t*) {
    auto* link = static_cast<Link*>(nif->state);
    if (link->queue.closed()) return ERR_IF;
    if (link->queue.full()) return ERR_MEM;
    std::vector<uint8_t> packet(p->tot_len);
    pbuf_copy_partial(p, packet.data(), p->tot_len, 0);
    link->queue.Push(std::move(packet));
    return ERR_OK;
  }

  // Hands one inbound IPv4 packet to lwIP, which processes it at once.
  void Inject(std::span<const uint8_t> packet) {
    if (!attached || packet.size() > 0xFFFF) return;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
    if (!p) return;  // out of memory: dropped like any lost packet
    pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
    if (nif.input(p, &nif) != ERR_OK) pbuf_free(p);
  }

  netif nif{};
  bool attached = false;
  PacketQueue queue;
};

// The pump's report queue: each of its two tasks leaves one report.
struct Reports {
  explicit Reports(const asio::any_io_executor& ex) : waiter(ex) {}
  void Put(Error err) {
    errors.push_back(std::move(err));
    waiter.Notify();
  }
  std::deque<Error> errors;
  Waiter waiter;
};

// Exceptions are bugs: let them escape the event loop loudly.
void RethrowBug(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

awaitable<void> ReceiveTask(std::shared_ptr<Link> link, sslvpn::Tunnel& tunnel,
                            std::shared_ptr<Reports> reports) {
  for (;;) {
    // The packet is copied into the stack's own buffer before the next read.
    Result<std::span<const uint8_t>> packet = co_await tunnel.ReadPacketView();
    if (!packet.ok()) {
      reports->Put(Error::Wrap("VPN receive", packet.error()));
      co_return;
    }
    // Only IPv4 goes to the stack; anything shorter than a header or of
    // another version is dropped silently.
    if (packet->size() < 20 || ((*packet)[0] >> 4) != 4) continue;
    link->Inject(*packet);
  }
}

// The most bytes of packets the send task gathers into one tunnel write.
constexpr size_t kMaxSendBatch = 256 * 1024;

// Takes the stack's packets off the queue and writes them to the tunnel.
// Whatever the stack queued while a write was in flight goes out together in
// the next write, so a burst of segments costs one write (and one pass through
// the TLS layer) rather than one per packet; bare ACKs that a later one in
// the same write supersedes are left out.
awaitable<void> SendTask(std::shared_ptr<Link> link, sslvpn::Tunnel& tunnel, Context pump,
                         std::shared_ptr<Reports> reports) {
  std::vector<std::vector<uint8_t>> batch;
  std::vector<std::span<const uint8_t>> views;
  AckThinner thinner;
  for (;;) {
    std::optional<std::vector<uint8_t>> packet = co_await link->queue.Take(pump);
    if (!packet) {
      reports->Put(pump.err());
      co_return;
    }
    size_t bytes = packet->size();
    batch.push_back(std::move(*packet));
    while (bytes < kMaxSendBatch) {
      packet = link->queue.TryTake();
      if (!packet) break;
      bytes += packet->size();
      batch.push_back(std::move(*packet));
    }
    thinner.Thin(batch);
    views.assign(batch.begin(), batch.end());
    Error err = co_await tunnel.WritePackets(views);
    views.clear();
    batch.clear();
    if (err) {
      reports->Put(Error::Wrap("VPN send", err));
      co_return;
    }
  }
}

}  // namespace

struct Netstack::Impl {
  Impl(asio::io_context& io, const sslvpn::TunnelConfig& config)
      : io(io), config(config), link(std::make_shared<Link>(io.get_executor())) {}
  asio::io_context& io;
  sslvpn::TunnelConfig config;
  std::shared_ptr<Link> link;
  std::unique_ptr<LwipTimers> timers;
  bool closed = false;
};

Netstack::Netstack(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Netstack::~Netstack() { Close(); }

Result<std::unique_ptr<Netstack>> Netstack::New(asio::io_context& io,
                                                const sslvpn::TunnelConfig& config) {
  if (!config.VirtualIP.is_v4()) {
    return Error("VPN address is not IPv4: " + config.VirtualIP.ToString());
  }
  if (g_netstack_open) {
    return Error("create netstack NIC: another netstack is already open in this process");
  }
  auto impl = std::make_unique<Impl>(io, config);
  Link& link = *impl->link;
  impl->timers = std::make_unique<LwipTimers>(io.get_executor());  // also initialises lwIP

  if (!netif_add_noaddr(&link.nif, &link, &Link::Init, ip_input)) {
    return Error("create netstack NIC: the stack refused the interface");
  }
  link.attached = true;
  // Whatever fails from here on removes the interface again.
  auto detach = [&link] {
    netif_remove(&link.nif);
    link.attached = false;
  };

  // lwIP reads 0.0.0.0 on an interface as "not configured" and would send
  // from it; a prefix beyond 32 bits has no mask.
  if (config.VirtualIP.is_unspecified()) {
    detach();
    return Error("add VPN address to netstack: 0.0.0.0 cannot be an interface address");
  }
  if (config.PrefixLen < 0 || config.PrefixLen > 32) {
    detach();
    return Error("add VPN address to netstack: invalid prefix length " +
                 std::to_string(config.PrefixLen));
  }
  uint32_t mask = config.PrefixLen == 0 ? 0 : ~uint32_t{0} << (32 - config.PrefixLen);
  ip4_addr_t addr = ToLwipIp4(config.VirtualIP.v4_uint());
  ip4_addr_t netmask = ToLwipIp4(mask);
  ip4_addr_t gw = ToLwipIp4(0);
  netif_set_addr(&link.nif, &addr, &netmask, &gw);

  // One route: every destination goes out through this interface.
  netif_set_default(&link.nif);
  netif_set_up(&link.nif);
  netif_set_link_up(&link.nif);

  g_netstack_open = true;
  return std::unique_ptr<Netstack>(new Netstack(std::move(impl)));
}

void Netstack::Close() {
  if (!impl_ || impl_->closed) return;
  impl_->closed = true;
  Link& link = *impl_->link;

  // The send task wakes with no packet; the stack's later output is refused.
  link.queue.Close();

  // Owners of connections and sockets let go of their pcbs first...
  RunCloseHooks();
  // ...then whatever lwIP still holds on our address without an owner
  // (connections finishing their close, TIME_WAIT) is aborted.
  const ip4_addr_t* ours = netif_ip4_addr(&link.nif);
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

  if (link.attached) {
    netif_remove(&link.nif);
    link.attached = false;
  }
  impl_->timers.reset();
  g_netstack_open = false;
}

awaitable<Error> Netstack::RunPacketPump(Context ctx, sslvpn::Tunnel& tunnel) {
  auto ex = co_await asio::this_coro::executor;
  Context pump = ctx.WithCancel();
  auto reports = std::make_shared<Reports>(ex);
  asio::co_spawn(ex, ReceiveTask(impl_->link, tunnel, reports), RethrowBug);
  asio::co_spawn(ex, SendTask(impl_->link, tunnel, pump, reports), RethrowBug);

  // Whichever comes first: a report, or the end of the pump context. The
  // tasks are not awaited; their later reports stay unread.
  {
    Context::Registration reg = pump.OnDone([reports] { reports->waiter.Notify(); });
    while (reports->errors.empty() && !pump.done()) {
      auto [ec] = co_await reports->waiter.async_wait(use_tuple);
      if (ec) break;  // this call itself was cancelled
    }
  }
  std::optional<Error> report;
  if (!reports->errors.empty()) report = reports->errors.front();
  pump.Cancel();
  if (!report || !*report || IsCleanEnd(*report)) co_return Error();
  co_return *report;
}

awaitable<Result<std::unique_ptr<Conn>>> Netstack::DialContext(Context ctx, std::string network,
                                                               std::string address) {
  if (network != "tcp" && network != "tcp4") {
    co_return Error("unsupported network " + Quote(network));
  }
  auto hostport = SplitHostPort(address);
  if (!hostport.ok()) co_return hostport.error();
  const auto& [host, port_text] = *hostport;
  // The port is checked before the host, as the service lookup comes first.
  auto port = LookupTcpPort(port_text);
  if (!port.ok()) co_return port.error();
  auto ip = ParseIP(host);
  if (!ip.ok() || !ip->is_v4()) {
    co_return Error("DialContext requires an IPv4 literal, got " + Quote(host));
  }
  if (impl_->closed) co_return Error::Closed();
  co_return co_await DialTcp(std::move(ctx), *ip, *port);
}

awaitable<Result<IPAddr>> Netstack::LookupIPv4(Context ctx, std::string host) {
  auto ip = ParseIP(host);
  if (ip.ok()) {
    if (ip->is_v4()) co_return *ip;
    co_return Error("IPv6 is not supported by this VPN tunnel");
  }
  if (impl_->closed) co_return Error::Closed();
  co_return co_await LookupIPv4Name(std::move(ctx), impl_->config.DNS, std::move(host));
}

}  // namespace kestrel::netstack
