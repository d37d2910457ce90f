// Chooses the local ports of the stack's own connections, so that they are
// neither predictable from outside nor reused soon for the same peer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace kestrel::netstack {

/// The double-hash port selection of RFC 6056 (its algorithm 4): a keyed hash
/// of the connection's addresses gives each peer its own unpredictable
/// starting point in the ephemeral range, and a counter, one of a table of
/// them chosen by a second keyed hash, moves it on by one per connection. A
/// peer thus sees every port of the range before one comes round again,
/// which keeps clear of its TIME_WAIT connections longest, while nobody can
/// tell from one connection's port what another's will be. Use it from one
/// thread (the stack's).
class EphemeralPorts {
 public:
  /// lwIP's ephemeral range, the one IANA suggests.
  static constexpr uint16_t kFirst = 0xC000;
  static constexpr uint16_t kLast = 0xFFFF;
  static constexpr size_t kSecretSize = 16;  ///< a SipHash key

  /// With a secret and counters from the system's random source.
  EphemeralPorts();
  /// With the given secret and counters at zero (for tests).
  explicit EphemeralPorts(const std::array<uint8_t, kSecretSize>& secret);

  /// The protocol the ports are for: each has its own port space.
  enum class Protocol : uint8_t { kTcp = 6, kUdp = 17 };

  /// Offers ports for a connection from `local` to `remote`:`remotePort`
  /// (IPv4 addresses in host order) to `take`, in the order chosen, until it
  /// takes one (returns true, e.g. because binding to it worked). Returns
  /// that port, or 0 when it took none of the range.
  uint16_t Choose(Protocol protocol, uint32_t local, uint32_t remote, uint16_t remotePort,
                  const std::function<bool(uint16_t)>& take);

 private:
  static constexpr size_t kTableSize = 256;
  std::array<uint8_t, kSecretSize> secret_;
  std::array<uint16_t, kTableSize> counters_{};
};

/// The chooser for the stack's pcbs (lwIP's port spaces are process-wide).
EphemeralPorts& StackEphemeralPorts();

}  // namespace kestrel::netstack
