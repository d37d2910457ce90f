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
/// A packet is dropped only when it is a bare ACK (no payload, no other flag,
/// no TCP or IP options, not a fragment) and a later bare ACK of the same
/// connection acknowledges strictly more. Duplicate ACKs and window updates
/// (same acknowledgement number) stay, as do ACKs with SACK blocks, so loss
/// recovery at the sender sees everything it relies on.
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

  // Connection -> the highest acknowledgement number of the bare ACKs seen so
  // far, walking back from the end of the batch. Both members live across
  // calls only so that their storage is reused.
  std::unordered_map<Connection, uint32_t, ConnectionHash> laterAck_;
  std::vector<bool> drop_;
};

}  // namespace kestrel::netstack
