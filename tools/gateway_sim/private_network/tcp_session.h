// One accepted TCP connection of the private network's services on lwIP's
// callback API: its input queue, its share of the send buffer, and a graceful
// or aborting end. The services (tcp_services.h) say what it does.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>

// Asio before lwIP: both define TCP_MSS.
#include "base/asio.h"

#include "lwip/pbuf.h"
#include "lwip/tcp.h"

namespace kestrel::sim {

class TcpSession;

/// The open sessions of a network, each owned here until it ends.
using TcpSessions = std::unordered_map<TcpSession*, std::unique_ptr<TcpSession>>;

/// One accepted TCP connection, owned by its network's TcpSessions. It owns
/// its pcb until Finish or an error; subclasses implement Pump, which is
/// called after every event and does all the work that input and send-buffer
/// space allow.
class TcpSession {
 public:
  TcpSession(TcpSessions& sessions, tcp_pcb* pcb) : sessions_(sessions), pcb_(pcb) {}
  virtual ~TcpSession() {
    if (pcb_) {
      Detach();
      tcp_abort(pcb_);
    }
    for (pbuf* p : in_) pbuf_free(p);
  }
  TcpSession(const TcpSession&) = delete;
  TcpSession& operator=(const TcpSession&) = delete;

  void Attach() {
    tcp_arg(pcb_, this);
    tcp_recv(pcb_, &TcpSession::OnRecv);
    tcp_sent(pcb_, &TcpSession::OnSent);
    tcp_err(pcb_, &TcpSession::OnErr);
    tcp_nagle_disable(pcb_);
  }

  /// Runs Pump and then, if the session finished, deletes it. Returns what
  /// an lwIP callback must return: ERR_ABRT when the pcb was aborted.
  static err_t Run(TcpSession* s);

  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* s = static_cast<TcpSession*>(arg);
    if (p == nullptr) {
      s->peerClosed_ = true;
    } else {
      s->in_.push_back(p);
      s->inSize_ += p->tot_len;
    }
    return Run(s);
  }
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) { return Run(static_cast<TcpSession*>(arg)); }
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

 private:
  void Detach() {
    tcp_arg(pcb_, nullptr);
    tcp_recv(pcb_, nullptr);
    tcp_sent(pcb_, nullptr);
    tcp_err(pcb_, nullptr);
  }

  TcpSessions& sessions_;  // owns this session
  tcp_pcb* pcb_;
  std::deque<pbuf*> in_;  // received packets (each a pbuf chain), not yet consumed
  size_t inSize_ = 0;
  bool wrote_ = false;
  bool finished_ = false;
  bool aborted_ = false;
};

}  // namespace kestrel::sim
