// Implements the private network's TCP services: echo, discard, farewell,
// source, and the request/response services HTTP and DNS over TCP. Each
// reads only as fast as it can answer and writes only while the send buffer
// has room, resuming from tcp_sent.
#include "gateway_sim/private_network/tcp_services.h"

#include <string>
#include <string_view>
#include <vector>

#include "base/big_endian.h"
#include "gateway_sim/private_network/dns_server.h"
#include "gateway_sim/private_network/http_service.h"
#include "gateway_sim/private_network/pattern.h"
#include "gateway_sim/private_network/private_network_options.h"

namespace kestrel::sim {
namespace {

// A DNS message over TCP is a two-byte length and at most 65535 bytes.
constexpr size_t kDnsTcpMax = 2 + 65535;

/// Sends back everything it receives, reading only as fast as it can send.
class EchoSession final : public TcpSession {
 public:
  using TcpSession::TcpSession;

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
class DiscardSession final : public TcpSession {
 public:
  using TcpSession::TcpSession;

 private:
  void Pump() override {
    ConsumeInput(InputSize());
    if (peerClosed_) Finish();
  }
};

/// Ends first: sends a short line and its FIN at once, then reads and drops
/// everything until the peer ends its own side too.
class FarewellSession final : public TcpSession {
 public:
  using TcpSession::TcpSession;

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
class SourceSession final : public TcpSession {
 public:
  using TcpSession::TcpSession;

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
class ExchangeSession : public TcpSession {
 public:
  using TcpSession::TcpSession;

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
  HttpSession(TcpSessions& sessions, tcp_pcb* pcb, uint64_t largeSize)
      : ExchangeSession(sessions, pcb), largeSize_(largeSize) {}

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
  DnsTcpSession(TcpSessions& sessions, tcp_pcb* pcb, const std::vector<DnsRecord>& records)
      : ExchangeSession(sessions, pcb), records_(records) {}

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

}  // namespace

std::unique_ptr<TcpSession> NewServiceSession(Service service, TcpSessions& sessions, tcp_pcb* pcb,
                                              const PrivateNetworkOptions& options) {
  switch (service) {
    case Service::kEcho: return std::make_unique<EchoSession>(sessions, pcb);
    case Service::kDiscard: return std::make_unique<DiscardSession>(sessions, pcb);
    case Service::kSource: return std::make_unique<SourceSession>(sessions, pcb);
    case Service::kFarewell: return std::make_unique<FarewellSession>(sessions, pcb);
    case Service::kHttp: return std::make_unique<HttpSession>(sessions, pcb, options.httpLargeSize);
    case Service::kDns: return std::make_unique<DnsTcpSession>(sessions, pcb, options.dnsRecords);
  }
  return nullptr;
}

}  // namespace kestrel::sim
