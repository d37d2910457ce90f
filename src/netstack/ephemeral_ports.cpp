// Implements the ephemeral port choice with SHA-256 over a random secret and
// the connection's addresses as the keyed hash.
#include "netstack/ephemeral_ports.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <stdexcept>

namespace kestrel::netstack {

namespace {
constexpr uint32_t kRangeSize = EphemeralPorts::kLast - EphemeralPorts::kFirst + 1;

void PutU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
}  // namespace

EphemeralPorts::EphemeralPorts() {
  // Without randomness the ports would be predictable again; that is a fault
  // of the machine, not something to run on quietly.
  if (RAND_bytes(secret_.data(), static_cast<int>(secret_.size())) != 1 ||
      RAND_bytes(reinterpret_cast<uint8_t*>(counters_.data()),
                 static_cast<int>(sizeof counters_)) != 1) {
    throw std::runtime_error("no random bytes for the ephemeral port secret");
  }
}

EphemeralPorts::EphemeralPorts(const std::array<uint8_t, kSecretSize>& secret)
    : secret_(secret) {}

uint16_t EphemeralPorts::Choose(Protocol protocol, uint32_t local, uint32_t remote,
                                uint16_t remotePort, const std::function<bool(uint16_t)>& take) {
  uint8_t input[kSecretSize + 11];
  std::memcpy(input, secret_.data(), kSecretSize);
  uint8_t* p = input + kSecretSize;
  p[0] = static_cast<uint8_t>(protocol);
  PutU32(p + 1, local);
  PutU32(p + 5, remote);
  p[9] = static_cast<uint8_t>(remotePort >> 8);
  p[10] = static_cast<uint8_t>(remotePort);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(input, sizeof input, digest);
  // Two independent parts of one keyed hash: the peer's starting point and
  // which counter moves it on.
  const uint32_t offset = (uint32_t{digest[0]} << 24) | (uint32_t{digest[1]} << 16) |
                          (uint32_t{digest[2]} << 8) | digest[3];
  uint16_t& counter = counters_[digest[4] % kTableSize];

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
