// Implements the ephemeral port choice with SipHash-2-4 of the connection's
// addresses under a random secret as the keyed hash.
#include "netstack/ephemeral_ports.h"

#include <cstring>

#include "base/big_endian.h"

// The lwIP port's keyed hash and the system's random source.
#include "siphash.h"
#include "sys_arch_platform.h"

namespace kestrel::netstack {

namespace {
constexpr uint32_t kRangeSize = EphemeralPorts::kLast - EphemeralPorts::kFirst + 1;
}  // namespace

EphemeralPorts::EphemeralPorts() {
  // Stops the process if the system has no random bytes to give: without
  // them the ports would be predictable again.
  kestrel_random_bytes(secret_.data(), secret_.size());
  kestrel_random_bytes(counters_.data(), sizeof counters_);
}

EphemeralPorts::EphemeralPorts(const std::array<uint8_t, kSecretSize>& secret)
    : secret_(secret) {}

uint16_t EphemeralPorts::Choose(Protocol protocol, uint32_t local, uint32_t remote,
                                uint16_t remotePort, const std::function<bool(uint16_t)>& take) {
  uint8_t input[11];
  input[0] = static_cast<uint8_t>(protocol);
  StoreBE32(input + 1, local);
  StoreBE32(input + 5, remote);
  StoreBE16(input + 9, remotePort);
  uint64_t key[2];
  std::memcpy(key, secret_.data(), sizeof key);
  const uint64_t hash = kestrel_siphash24(key, input, sizeof input);
  // Two independent parts of one keyed hash: the peer's starting point and
  // which counter moves it on.
  const auto offset = static_cast<uint32_t>(hash);
  uint16_t& counter = counters_[(hash >> 32) % kTableSize];

  for (uint32_t tries = 0; tries < kRangeSize; ++tries) {
    const auto port = static_cast<uint16_t>(kFirst + (offset + counter) % kRangeSize);
    ++counter;
    if (take(port)) return port;
  }
  return 0;
}

EphemeralPorts& StackEphemeralPorts() {
  static EphemeralPorts ports;
  return ports;
}

}  // namespace kestrel::netstack
