// Implements the simulator's private network: the process's lwIP instance with
// one interface per address, the listeners of the TCP services
// (tcp_services.h) and DNS over UDP.
//
// Every interface shares one output function that hands bare IPv4 packets to
// the tunnel; lwIP accepts an inbound packet on whichever interface owns its
// destination. The services never buffer more than lwIP's own windows: input
// is acknowledged with tcp_recved only once it has been used, and output is
// produced only while tcp_sndbuf has room, resuming from tcp_sent.
#include "gateway_sim/private_network/private_network.h"

#include <memory>
#include <span>
#include <vector>

// Asio before lwIP: both define TCP_MSS.
#include "base/asio.h"
#include "netstack/lwip_address.h"
#include "netstack/lwip_timers.h"

#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

#include "gateway_sim/private_network/dns_server.h"
#include "gateway_sim/private_network/private_network_options.h"
#include "gateway_sim/private_network/tcp_services.h"

namespace kestrel::sim {
namespace {

constexpr uint16_t kEchoPort = 7;
constexpr uint16_t kDiscardPort = 9;
constexpr uint16_t kSourcePort = 19;
constexpr uint16_t kFarewellPort = 13;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kDnsPort = 53;
constexpr u16_t kMtu = 1500;

/// Everything the network owns; PrivateNetwork::Impl is this state.
struct NetState {
  NetState(asio::io_context& io, const PrivateNetworkOptions& options)
      : options(options), timers(io.get_executor()) {}

  struct Listener {
    NetState* net;
    Service service;
    tcp_pcb* pcb;
  };

  netif* AddNetif(const IPAddr& addr) {
    for (const auto& n : netifs) {
      if (ip4_addr_get_u32(netif_ip4_addr(n.get())) == lwip_htonl(addr.V4Uint())) {
        return n.get();
      }
    }
    auto n = std::make_unique<netif>();
    ip4_addr_t ip = netstack::ToLwipIp4(addr.V4Uint());
    ip4_addr_t mask;
    ip4_addr_set_u32(&mask, 0xFFFFFFFFu);
    ip4_addr_t gw;
    ip4_addr_set_zero(&gw);
    if (!netif_add(n.get(), &ip, &mask, &gw, this, &NetState::NetifInit, ip4_input)) {
      return nullptr;
    }
    netif_set_up(n.get());
    netif_set_link_up(n.get());
    netifs.push_back(std::move(n));
    return netifs.back().get();
  }

  void Listen(const IPAddr& addr, uint16_t port, Service service) {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (!pcb) return;
    const ip_addr_t ip = netstack::ToLwipIp(addr.V4Uint());
    if (tcp_bind(pcb, &ip, port) != ERR_OK) {
      tcp_close(pcb);
      return;
    }
    tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, TCP_DEFAULT_LISTEN_BACKLOG);
    if (!lpcb) {
      tcp_close(pcb);
      return;
    }
    auto l = std::make_unique<Listener>(Listener{this, service, lpcb});
    tcp_arg(lpcb, l.get());
    tcp_accept(lpcb, &NetState::OnAccept);
    listeners.push_back(std::move(l));
  }

  static err_t NetifInit(netif* n) {
    n->name[0] = 'p';
    n->name[1] = 'n';
    n->mtu = kMtu;
    n->flags = 0;  // no broadcast, no ARP: a point-to-point link
    n->output = &NetState::NetifOutput;
    return ERR_OK;
  }

  static err_t NetifOutput(netif* n, pbuf* p, const ip4_addr_t*) {
    auto* self = static_cast<NetState*>(n->state);
    if (!self->output) return ERR_OK;  // no tunnel: the packet is lost, as on a wire
    if (p->len == p->tot_len) {
      // One buffer (the usual case): hand its bytes over as they are.
      self->output(std::span<const uint8_t>(static_cast<const uint8_t*>(p->payload), p->len));
      return ERR_OK;
    }
    self->scratch.resize(p->tot_len);
    pbuf_copy_partial(p, self->scratch.data(), p->tot_len, 0);
    self->output(self->scratch);
    return ERR_OK;
  }

  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* l = static_cast<Listener*>(arg);
    if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
    NetState& net = *l->net;
    std::unique_ptr<TcpSession> s = NewServiceSession(l->service, net.sessions, pcb, net.options);
    TcpSession* raw = s.get();
    net.sessions.emplace(raw, std::move(s));
    raw->Attach();
    return TcpSession::Run(raw);
  }

  static void OnDnsUdp(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
    auto* self = static_cast<NetState*>(arg);
    std::vector<uint8_t> query(p->tot_len);
    pbuf_copy_partial(p, query.data(), p->tot_len, 0);
    pbuf_free(p);
    ip_addr_t to = *addr;
    std::vector<uint8_t> reply = AnswerDnsQuery(query, self->options.dnsRecords, kDnsUdpLimit,
                                                self->options.dnsTruncateUdp);
    if (reply.empty()) return;
    pbuf* out = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(reply.size()), PBUF_RAM);
    if (!out) return;
    pbuf_take(out, reply.data(), static_cast<u16_t>(reply.size()));
    // udp_sendto would insist that the routed interface (the default one)
    // owns the source address; every interface leads to the same tunnel.
    udp_sendto_if_src(pcb, out, &to, port, self->dnsNetif, &pcb->local_ip);
    pbuf_free(out);
  }

  PrivateNetworkOptions options;
  PrivateNetwork::Output output;
  std::vector<uint8_t> scratch;  // a chained packet, flattened for output
  netstack::LwipTimers timers;
  std::vector<std::unique_ptr<netif>> netifs;
  std::vector<std::unique_ptr<Listener>> listeners;
  udp_pcb* dnsUdp = nullptr;
  netif* dnsNetif = nullptr;
  TcpSessions sessions;
};

}  // namespace

struct PrivateNetwork::Impl : NetState {
  using NetState::NetState;
};

PrivateNetwork::PrivateNetwork(asio::io_context& io, const PrivateNetworkOptions& options)
    : impl_(new Impl(io, options)) {
  Impl& n = *impl_;
  // The gateway's interface comes first and is the default route: every
  // reply, whichever address it comes from, goes to the one tunnel.
  n.AddNetif(options.gateway);
  if (!n.netifs.empty()) netif_set_default(n.netifs.front().get());
  for (const IPAddr& host : options.serviceHosts) {
    n.AddNetif(host);
    n.Listen(host, kEchoPort, Service::kEcho);
    n.Listen(host, kDiscardPort, Service::kDiscard);
    n.Listen(host, kSourcePort, Service::kSource);
    n.Listen(host, kFarewellPort, Service::kFarewell);
    n.Listen(host, kHttpPort, Service::kHttp);
  }
  n.dnsNetif = n.AddNetif(options.dnsServer);
  n.Listen(options.dnsServer, kDnsPort, Service::kDns);
  n.dnsUdp = n.dnsNetif ? udp_new_ip_type(IPADDR_TYPE_V4) : nullptr;
  if (n.dnsUdp) {
    const ip_addr_t ip = netstack::ToLwipIp(options.dnsServer.V4Uint());
    if (udp_bind(n.dnsUdp, &ip, kDnsPort) == ERR_OK) {
      udp_recv(n.dnsUdp, &NetState::OnDnsUdp, impl_);
    } else {
      udp_remove(n.dnsUdp);
      n.dnsUdp = nullptr;
    }
  }
}

PrivateNetwork::~PrivateNetwork() {
  Impl& n = *impl_;
  n.output = nullptr;
  n.sessions.clear();  // aborts every open connection
  for (auto& l : n.listeners) {
    tcp_arg(l->pcb, nullptr);
    tcp_accept(l->pcb, nullptr);
    tcp_close(l->pcb);
  }
  if (n.dnsUdp) udp_remove(n.dnsUdp);
  // Removing an interface aborts the connections that lwIP still closes on
  // its address; their callbacks are already detached.
  for (auto& nif : n.netifs) netif_remove(nif.get());
  delete impl_;
}

void PrivateNetwork::Inject(std::span<const uint8_t> packet) {
  Impl& n = *impl_;
  if (packet.size() < 20 || packet.size() > 0xFFFF || n.netifs.empty()) return;
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(packet.size()), PBUF_RAM);
  if (!p) return;
  pbuf_take(p, packet.data(), static_cast<u16_t>(packet.size()));
  netif* in = n.netifs.front().get();
  if (in->input(p, in) != ERR_OK) pbuf_free(p);
}

void PrivateNetwork::SetOutput(Output output) { impl_->output = std::move(output); }

}  // namespace kestrel::sim
