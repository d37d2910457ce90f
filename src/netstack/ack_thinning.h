// Drops acknowledgements that a later one in the same tunnel write makes moot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

namespace kestrel::netstack {

/// Thins a batch of outbound IPv4 packets before they go out in one tunnel
/// write. While a write is in flight the stack keeps acknowledging what
/// arrives, one bare ACK for every second segment of a download; by the time
/// the batch is written, each connection's last ACK says all the earlier ones
/// said. Dropping those saves their framing and encryption here and, on the
/// far side, the sender's work per ACK.
///
/// A packet is dropped only when it is an ACK with nothing else in it (no
/// payload, no other flag, no IP options, not a fragment, no TCP option but
/// SACK) and a later one of the same connection in the batch says all it
/// said: it acknowledges at least as much, and each of the earlier one's SACK
/// blocks is acknowledged or inside one of the later one's blocks. During
/// loss recovery every segment that arrives beyond a hole is answered at
/// once with its SACK blocks, one ACK per segment, and each says more than
/// the last; the kernel's own receiver likewise folds those into one. When
/// neither carries SACK blocks, duplicate ACKs and window updates (the same
/// acknowledgement number) all stay, since a sender without SACK counts
/// duplicates to find a loss.
class AckThinner {
 public:
  /// Removes the superseded ACKs from `batch`, keeping the order of the rest;
  /// returns how many were removed.
  size_t Thin(std::vector<std::vector<uint8_t>>& batch);

 private:
  // A connection: both addresses, then both ports.
  struct Connection {
    uint64_t addresses;
    uint32_t ports;
    bool operator==(const Connection&) const = default;
  };
  struct ConnectionHash {
    size_t operator()(const Connection& c) const {
      return std::hash<uint64_t>()(c.addresses ^ (uint64_t{c.ports} * 0x9E3779B97F4A7C15ull));
    }
  };

  // What an ACK that only acknowledges says: how much, and its SACK blocks.
  struct AckInfo {
    uint32_t ack = 0;
    uint8_t blocks = 0;
    uint32_t left[4] = {}, right[4] = {};
  };
  static bool Parse(const std::vector<uint8_t>& p, AckInfo& info);
  static bool Covers(const AckInfo& later, const AckInfo& earlier);

  // Connection -> the ACK that the earlier ones are measured against, walking
  // back from the end of the batch. Both members live across calls only so
  // that their storage is reused.
  std::unordered_map<Connection, AckInfo, ConnectionHash> laterAck_;
  std::vector<bool> drop_;
};

}  // namespace kestrel::netstack
