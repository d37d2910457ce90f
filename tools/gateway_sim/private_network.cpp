// Implements the simulator's private network: the process's lwIP instance with
// one interface per address, and the echo, discard, source, farewell, HTTP and DNS
// services written on lwIP's callback API.
//
// Every interface shares one output function that hands bare IPv4 packets to
// the tunnel; lwIP accepts an inbound packet on whichever interface owns its
// destination. The services never buffer more than lwIP's own windows: input
// is acknowledged with tcp_recved only once it has been used, and output is
// produced only while tcp_sndbuf has room, resuming from tcp_sent.
#include "gateway_sim/private_network.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

// Asio before lwIP: both define TCP_MSS.
#include "base/asio.h"
#include "base/big_endian.h"
#include "netstack/lwip_address.h"
#include "netstack/lwip_timers.h"

#include "lwip/ip4.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"

#include "gateway_sim/dns_server.h"
#include "gateway_sim/http_service.h"
#include "gateway_sim/pattern.h"
#include "gateway_sim/private_network_options.h"

namespace kestrel::sim {
namespace {

constexpr uint16_t kEchoPort = 7;
constexpr uint16_t kDiscardPort = 9;
constexpr uint16_t kSourcePort = 19;
constexpr uint16_t kFarewellPort = 13;
constexpr uint16_t kHttpPort = 80;
constexpr uint16_t kDnsPort = 53;
constexpr u16_t kMtu = 1500;
// A DNS message over TCP is a two-byte length and at most 65535 bytes.
constexpr size_t kDnsTcpMax = 2 + 65535;

enum class Service { kEcho, kDiscard, kSource, kFarewell, kHttp, kDns };

struct NetState;

/// One accepted TCP connection. It owns its pcb until Finish or an error;
/// subclasses implement Pump, which is called after every event and does all
/// the work that input and send-buffer space allow.
class Session {
 public:
  Session(NetState& net, tcp_pcb* pcb) : net_(net), pcb_(pcb) {}
  virtual ~Session() {
    if (pcb_) {
      Detach();
      tcp_abort(pcb_);
    }
    for (pbuf* p : in_) pbuf_free(p);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &Session::OnRecv);
    tcp_sent(pcb_, &Session::OnSent);
    tcp_err(pcb_, &Session::OnErr);
    tcp_nagle_disable(pcb_);
  }

  /// Runs Pump and then, if the session finished, deletes it. Returns what
  /// an lwIP callback must return: ERR_ABRT when the pcb was aborted.
  static err_t Run(Session* s);

  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* s = static_cast<Session*>(arg);
    if (p == nullptr) {
      s->peerClosed_ = true;
    } else {
      s->in_.push_back(p);
      s->inSize_ += p->tot_len;
    }
    return Run(s);
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) { return Run(static_cast<Session*>(arg)); }
  static void OnErr(void* arg, err_t);

 protected:
  virtual void Pump() = 0;

  size_t InputSize() const { return inSize_; }

  /// Free room in the send buffer (tcp_sndbuf would clamp it to 16 bits).
  /// The services queue at most kSendBuffer of lwIP's much larger one: lwIP
  /// walks its whole queue on every write and send, so a queue of a full
  /// window would make the simulator, not the client, the bottleneck.
  size_t SendRoom() const {
    if (!pcb_) return 0;
    const size_t queued = TCP_SND_BUF - pcb_->snd_buf;
    return queued >= kSendBuffer ? 0 : std::min<size_t>(pcb_->snd_buf, kSendBuffer - queued);
  }
  static constexpr size_t kSendBuffer = 1024 * 1024;

  /// The first contiguous run of unread input (empty when there is none).
  std::span<const uint8_t> InputChunk() const {
    for (pbuf* p : in_) {
      for (pbuf* q = p; q; q = q->next) {
        if (q->len) return {static_cast<const uint8_t*>(q->payload), q->len};
      }
    }
    return {};
  }

  /// Drops `n` bytes of input and opens the receive window by as much.
  void ConsumeInput(size_t n) {
    n = std::min(n, inSize_);
    inSize_ -= n;
    size_t left = n;
    while (left > 0) {
      pbuf* p = in_.front();
      u16_t take = static_cast<u16_t>(std::min<size_t>(left, p->tot_len));
      p = pbuf_free_header(p, take);
      left -= take;
      if (p) {
        in_.front() = p;
      } else {
        in_.pop_front();
      }
    }
    while (pcb_ && n > 0) {
      u16_t step = static_cast<u16_t>(std::min<size_t>(n, 0xFFFF));
      tcp_recved(pcb_, step);
      n -= step;
    }
  }

  /// Queues as much of `data` as the send buffer takes; 0 means "wait for tcp_sent".
  size_t Write(const void* data, size_t len, bool more) {
    if (!pcb_ || len == 0) return 0;
    size_t n = std::min<size_t>({len, SendRoom(), 0xFFFF});
    if (n == 0) return 0;
    u8_t flags = TCP_WRITE_FLAG_COPY | ((more || n < len) ? TCP_WRITE_FLAG_MORE : 0);
    err_t err = tcp_write(pcb_, data, static_cast<u16_t>(n), flags);
    if (err != ERR_OK) {
      // ERR_MEM: the segment queue is full until something is acknowledged.
      if (err != ERR_MEM) failed_ = true;
      return 0;
    }
    wrote_ = true;
    return n;
  }

  /// Sends a FIN after what is queued; reading goes on. False on failure.
  bool ShutdownSend() { return pcb_ && tcp_shutdown(pcb_, 0, 1) == ERR_OK; }

  /// Closes gracefully: everything queued is still sent, then a FIN. Unread
  /// input is acknowledged first, since lwIP resets a connection that is
  /// closed with unread data.
  void Finish() {
    finished_ = true;
    if (!pcb_) return;
    ConsumeInput(inSize_);
    Detach();
    tcp_pcb* pcb = pcb_;
    pcb_ = nullptr;
    if (tcp_close(pcb) != ERR_OK) {
      tcp_abort(pcb);
      aborted_ = true;
    }
  }

  bool peerClosed_ = false;
  bool failed_ = false;  // the pcb refused a write for a reason other than memory
  NetState& net_;

 private:
  void Detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
  }

  tcp_pcb* pcb_;
  std::deque<pbuf*> in_;  // received packets (each a pbuf chain), not yet consumed
  size_t inSize_ = 0;
  bool wrote_ = false;
  bool finished_ = false;
  bool aborted_ = false;
};

/// Sends back everything it receives, reading only as fast as it can send.
class EchoSession final : public Session {
 public:
  using Session::Session;

 private:
  void Pump() override {
    while (InputSize() > 0) {
      std::span<const uint8_t> chunk = InputChunk();
      size_t n = Write(chunk.data(), chunk.size(), InputSize() > chunk.size());
      if (n == 0) break;
      ConsumeInput(n);
    }
    if (failed_ || (peerClosed_ && InputSize() == 0)) Finish();
  }
};

/// Reads and drops everything.
class DiscardSession final : public Session {
 public:
  using Session::Session;

 private:
  void Pump() override {
    ConsumeInput(InputSize());
    if (peerClosed_) Finish();
  }
};

/// Ends first: sends a short line and its FIN at once, then reads and drops
/// everything until the peer ends its own side too.
class FarewellSession final : public Session {
 public:
  using Session::Session;

 private:
  void Pump() override {
    ConsumeInput(InputSize());
    if (!said_) {
      static constexpr char kLine[] = "goodbye\n";
      if (Write(kLine, sizeof kLine - 1, false) == 0) return;  // retried from tcp_sent
      said_ = true;
      if (!ShutdownSend()) return Finish();
    }
    if (peerClosed_ || failed_) Finish();
  }
  bool said_ = false;
};

/// Sends the pattern stream for as long as the peer reads; input is dropped.
class SourceSession final : public Session {
 public:
  using Session::Session;

 private:
  void Pump() override {
    ConsumeInput(InputSize());
    if (peerClosed_ || failed_) {
      Finish();
      return;
    }
    // lwIP walks its whole queue of unacknowledged segments whenever it
    // sends; refilling after every acknowledgement would make each one cost
    // a walk of the window. Refill in large steps instead.
    if (SendRoom() < kRefillStep) return;
    const uint8_t* table = PatternTable();
    for (;;) {
      size_t n = Write(table + offset_ % kPatternPeriod, 0xFFFF, true);
      if (n == 0) break;
      offset_ += n;
    }
  }
  static constexpr size_t kRefillStep = 64 * 1024;
  uint64_t offset_ = 0;
};

/// Request/response protocols: collects one request at a time (bounded),
/// then sends its whole response before it looks at the next request, so a
/// pipelining client is slowed by the window instead of growing a buffer.
class ExchangeSession : public Session {
 public:
  using Session::Session;

 protected:
  /// Looks at the buffered request bytes. Returns how many of them form a
  /// complete request (0: need more) and fills the response fields.
  virtual size_t Handle(std::string_view buffered) = 0;
  /// The most request bytes worth buffering.
  virtual size_t MaxRequest() const = 0;

  // The response: a head, then either a fixed body or a run of the pattern.
  std::string head_;
  std::string bodyText_;
  uint64_t patternLeft_ = 0;
  bool closeAfter_ = false;

 private:
  void Pump() override {
    for (;;) {
      if (failed_) return Finish();
      if (responding_) {
        if (!SendResponse()) return;
        responding_ = false;
        if (closeAfter_) return Finish();
      }
      // Take input into the request buffer, up to the limit.
      while (InputSize() > 0 && request_.size() < MaxRequest()) {
        std::span<const uint8_t> chunk = InputChunk();
        size_t n = std::min(chunk.size(), MaxRequest() - request_.size());
        request_.append(reinterpret_cast<const char*>(chunk.data()), n);
        ConsumeInput(n);
      }
      size_t used = request_.empty() ? 0 : Handle(request_);
      if (used == 0) {
        if (peerClosed_) Finish();  // an unfinished request is dropped
        return;
      }
      request_.erase(0, used);
      headOff_ = 0;
      bodyOff_ = 0;
      patternOff_ = 0;
      responding_ = true;
    }
  }

  /// Writes what fits of the response; true once all of it is queued.
  bool SendResponse() {
    while (headOff_ < head_.size()) {
      bool more = !bodyText_.empty() || patternLeft_ > 0;
      size_t n = Write(head_.data() + headOff_, head_.size() - headOff_, more);
      if (n == 0) return false;
      headOff_ += n;
    }
    while (bodyOff_ < bodyText_.size()) {
      size_t n = Write(bodyText_.data() + bodyOff_, bodyText_.size() - bodyOff_, false);
      if (n == 0) return false;
      bodyOff_ += n;
    }
    const uint8_t* table = PatternTable();
    while (patternOff_ < patternLeft_) {
      size_t len = static_cast<size_t>(std::min<uint64_t>(patternLeft_ - patternOff_, 0xFFFF));
      size_t n = Write(table + patternOff_ % kPatternPeriod, len,
                       patternOff_ + len < patternLeft_);
      if (n == 0) return false;
      patternOff_ += n;
    }
    return true;
  }

  std::string request_;
  bool responding_ = false;
  size_t headOff_ = 0;
  size_t bodyOff_ = 0;
  uint64_t patternOff_ = 0;
};

class HttpSession final : public ExchangeSession {
 public:
  HttpSession(NetState& net, tcp_pcb* pcb, uint64_t largeSize)
      : ExchangeSession(net, pcb), largeSize_(largeSize) {}

 private:
  size_t MaxRequest() const override { return kHttpMaxHead; }
  size_t Handle(std::string_view buffered) override {
    HttpParse parse = ParseHttpRequest(buffered, largeSize_);
    if (parse.state != HttpParse::kDone) return 0;
    head_ = std::move(parse.response.head);
    bodyText_ = std::move(parse.response.textBody);
    patternLeft_ = parse.response.patternBody;
    closeAfter_ = parse.response.close;
    return parse.consumed;
  }
  uint64_t largeSize_;
};

/// DNS over TCP: two-byte length, message; one reply per query.
class DnsTcpSession final : public ExchangeSession {
 public:
  DnsTcpSession(NetState& net, tcp_pcb* pcb, const std::vector<DnsRecord>& records)
      : ExchangeSession(net, pcb), records_(records) {}

 private:
  size_t MaxRequest() const override { return kDnsTcpMax; }
  size_t Handle(std::string_view buffered) override {
    if (buffered.size() < 2) return 0;
    size_t len = LoadBE16(reinterpret_cast<const uint8_t*>(buffered.data()));
    if (buffered.size() < 2 + len) return 0;
    auto msg = std::span(reinterpret_cast<const uint8_t*>(buffered.data()) + 2, len);
    std::vector<uint8_t> reply = AnswerDnsQuery(msg, records_, 65535, false);
    head_.clear();
    bodyText_.clear();
    patternLeft_ = 0;
    // A message that deserves no reply ends the connection.
    closeAfter_ = reply.empty();
    if (!reply.empty()) {
      uint8_t length[2];
      StoreBE16(length, static_cast<uint16_t>(reply.size()));
      head_.append(reinterpret_cast<const char*>(length), sizeof length);
      head_.append(reinterpret_cast<const char*>(reply.data()), reply.size());
    }
    return 2 + len;
  }
  const std::vector<DnsRecord>& records_;
};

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
    std::unique_ptr<Session> s;
    switch (l->service) {
      case Service::kEcho: s = std::make_unique<EchoSession>(net, pcb); break;
      case Service::kDiscard: s = std::make_unique<DiscardSession>(net, pcb); break;
      case Service::kSource: s = std::make_unique<SourceSession>(net, pcb); break;
      case Service::kFarewell: s = std::make_unique<FarewellSession>(net, pcb); break;
      case Service::kHttp:
        s = std::make_unique<HttpSession>(net, pcb, net.options.httpLargeSize);
        break;
      case Service::kDns:
        s = std::make_unique<DnsTcpSession>(net, pcb, net.options.dnsRecords);
        break;
    }
    Session* raw = s.get();
    net.sessions.emplace(raw, std::move(s));
    raw->Attach();
    return Session::Run(raw);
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
  std::unordered_map<Session*, std::unique_ptr<Session>> sessions;
};

err_t Session::Run(Session* s) {
  s->wrote_ = false;
  s->Pump();
  if (s->pcb_ && s->wrote_) tcp_output(s->pcb_);
  if (!s->finished_) return ERR_OK;
  bool aborted = s->aborted_;
  s->net_.sessions.erase(s);  // deletes s
  return aborted ? ERR_ABRT : ERR_OK;
}

void Session::OnErr(void* arg, err_t) {
  // lwIP has already freed the pcb.
  auto* s = static_cast<Session*>(arg);
  s->pcb_ = nullptr;
  s->net_.sessions.erase(s);
}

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
