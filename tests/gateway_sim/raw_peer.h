// A minimal IPv4/TCP/UDP peer for driving the private network with raw
// packets in-process: it parses what the network sends (with the shared
// packet builder in test_util) and plays a simple in-order TCP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gateway_sim/private_network/private_network.h"
#include "test_util/ipv4_packets.h"

namespace kestrel::sim::testing {

// The shared raw-packet builder, under its own names.
using namespace kestrel::testing;  // NOLINT

/// One parsed packet from the network.
struct Packet {
  uint32_t src = 0, dst = 0;
  uint8_t proto = 0;
  uint16_t sport = 0, dport = 0;
  uint32_t seq = 0, ack = 0;  // TCP
  uint8_t flags = 0;          // TCP
  std::vector<uint8_t> payload;
};

/// Parses an IPv4 packet carrying TCP or UDP; nothing for anything else or a
/// packet whose checksums are wrong.
std::optional<Packet> ParsePacket(std::span<const uint8_t> p);

/// A DNS query with one question (class IN), recursion desired.
std::vector<uint8_t> BuildDnsQuery(uint16_t id, std::string_view name, uint16_t qtype = 1);

/// The parts of a DNS reply that tests look at; nothing if it does not parse.
struct DnsReply {
  uint16_t id = 0;
  uint16_t flags = 0;
  int rcode = 0;
  bool truncated = false;
  std::vector<uint32_t> addresses;  ///< A records, in order
};
std::optional<DnsReply> ParseDnsReply(std::span<const uint8_t> m);

/// Collects what the network emits.
struct Wire {
  explicit Wire(PrivateNetwork& net) : net(net) {
    net.SetOutput([this](std::span<const uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  }
  ~Wire() { net.SetOutput(nullptr); }
  PrivateNetwork& net;
  std::deque<std::vector<uint8_t>> out;
};

/// An in-order TCP client: acknowledges every segment at once, never
/// retransmits (the in-memory link loses nothing).
class TcpPeer {
 public:
  TcpPeer(Wire& wire, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport)
      : wire_(wire), src_(src), sport_(sport), dst_(dst), dport_(dport) {}
  /// Sends a SYN and processes the answer; true once established.
  bool Connect();
  /// Sends data in segments of at most 1400 bytes, then processes replies.
  void Send(std::string_view data);
  /// Sends a FIN.
  void Close();
  /// Handles the packets the network has emitted for this connection (and
  /// those its answers provoke), until none is left or `limit` bytes have
  /// been received; an endless sender needs the limit.
  void Process(size_t limit = SIZE_MAX);

  std::string received;
  bool reset = false;
  bool fin = false;
  bool established = false;

 private:
  void Emit(uint8_t flags, std::span<const uint8_t> payload = {});
  Wire& wire_;
  uint32_t src_;
  uint16_t sport_;
  uint32_t dst_;
  uint16_t dport_;
  uint32_t sndNxt_ = 1000;
  uint32_t rcvNxt_ = 0;
};

}  // namespace kestrel::sim::testing
