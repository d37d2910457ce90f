// Implements UdpConn: a connected lwIP UDP pcb whose received datagrams wait
// in a small bounded queue until a coroutine reads them.
#include "netstack/udp_conn.h"

#include <algorithm>

#include "netstack/bind_ephemeral.h"
#include "netstack/lwip_address.h"
#include "netstack/lwip_error.h"

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/ip4.h"
#include "lwip/pbuf.h"
#include "lwip/udp.h"

namespace kestrel::netstack {

namespace {
// Largest UDP payload in an IPv4 packet.
constexpr size_t kMaxDatagram = 0xFFFF - 20 - 8;

}  // namespace

// Datagrams go from lwIP's receive callback through queued_ to ReadSome, while WriteSome passes
// its bytes straight to lwIP. Release ends both directions for good: closed_ is never reset, so
// Connect fails afterwards too.
struct UdpConn::Callbacks {
  // Only records the datagram and wakes the reader (posted, never inline).
  static void OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t) {
    auto* self = static_cast<UdpConn*>(arg);
    // With 16 datagrams waiting, the 17th is dropped without a wakeup. The callback owns the pbuf,
    // so it is freed either way.
    if (self->queued_.size() < kMaxQueued) {
      std::vector<uint8_t> datagram(p->tot_len);
      pbuf_copy_partial(p, datagram.data(), p->tot_len, 0);
      self->queued_.push_back(std::move(datagram));
      self->readWaiter_.Notify();
    }
    pbuf_free(p);
  }
};

UdpConn::UdpConn(const asio::any_io_executor& ex)
    : readWaiter_(ex), closeHook_([this] { Release(); }) {}

UdpConn::~UdpConn() { Release(); }

// May run more than once, for example from Close and then the destructor; the null pcb_ keeps the
// pcb from being removed twice.
void UdpConn::Release() {
  if (pcb_) {
    udp_recv(pcb_, nullptr, nullptr);
    udp_remove(pcb_);
    pcb_ = nullptr;
  }
  closed_ = true;
  queued_.clear();
  readWaiter_.Notify();
}

Error UdpConn::Connect(const IPAddr& addr, uint16_t port) {
  std::string where = "dial udp " + addr.ToString() + ":" + std::to_string(port);
  if (closed_) return Error::Wrap(where, Error::Closed());
  if (pcb_) return Error::Wrap(where, Error("already connected"));
  if (!addr.IsV4()) return Error::Wrap(where, Error("not an IPv4 address"));
  pcb_ = udp_new_ip_type(IPADDR_TYPE_V4);
  if (!pcb_) return Error::Wrap(where, LwipError(ERR_MEM));
  const ip_addr_t remote = ToLwipIp(addr.V4Uint());
  err_t err = BindEphemeral(pcb_, remote, port);
  if (err == ERR_OK) err = udp_connect(pcb_, &remote, port);
  // pcb_ returns to null, so a later Connect may try again.
  if (err != ERR_OK) {
    udp_remove(pcb_);
    pcb_ = nullptr;
    return Error::Wrap(where, LwipError(err));
  }
  // lwIP keeps this raw pointer, so the pcb must be gone before the object is; the destructor's
  // Release sees to that.
  udp_recv(pcb_, &Callbacks::OnRecv, this);
  remote_ = EndpointOf(*ip_2_ip4(&remote), port);
  // The source address is that of the interface the route picks.
  ip4_addr_t local;
  ip4_addr_set_zero(&local);
  // Without a route the local address stays 0.0.0.0.
  if (netif* nif = ip4_route(ip_2_ip4(&remote))) ip4_addr_copy(local, *netif_ip4_addr(nif));
  local_ = EndpointOf(local, pcb_->local_port);
  return Error();
}

awaitable<Result<size_t>> UdpConn::ReadSome(asio::mutable_buffer buf) {
  for (;;) {
    if (closed_) co_return Error::Closed();
    if (!queued_.empty()) {
      std::vector<uint8_t> datagram = std::move(queued_.front());
      queued_.pop_front();
      // A 1200-byte datagram read into a 500-byte buffer gives 500; the other 700 are lost, as the
      // datagram has already left the queue. An empty datagram gives 0, which is not an end of
      // stream.
      size_t n = std::min(buf.size(), datagram.size());
      std::copy_n(datagram.data(), n, static_cast<uint8_t*>(buf.data()));
      co_return n;
    }
    auto [ec] = co_await readWaiter_.async_wait(kUseTuple);
    // Tested before ec, so a read ended by Close reports Closed even if its wait was cancelled
    // too.
    if (closed_) co_return Error::Closed();
    if (ec) co_return Error::Canceled();
  }
}

awaitable<Result<size_t>> UdpConn::WriteSome(asio::const_buffer buf) {
  if (closed_) co_return Error::Closed();
  if (!pcb_) co_return Error("write on an unconnected UDP endpoint");
  // The limit, 65507 bytes, also keeps the 16-bit casts below from truncating.
  if (buf.size() > kMaxDatagram) co_return Error("message too long");
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
  if (!p) co_return LwipError(ERR_MEM);
  pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
  err_t err = udp_send(pcb_, p);
  // udp_send leaves ownership with the caller, whether or not it succeeded.
  pbuf_free(p);
  if (err != ERR_OK) co_return LwipError(err);
  co_return buf.size();
}

void UdpConn::Close() { Release(); }

}  // namespace kestrel::netstack
