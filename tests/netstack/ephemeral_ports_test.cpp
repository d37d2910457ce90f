// Tests of the ephemeral port choice on its own: the order in which it offers
// the range's ports.
#include "netstack/ephemeral_ports.h"

#include <gtest/gtest.h>

#include <set>

#include "siphash.h"

namespace kestrel::netstack {
namespace {

using Protocol = EphemeralPorts::Protocol;
constexpr uint32_t kLocal = 0x0A010203, kRemote = 0x0A000001;

// The first port offered.
uint16_t TakeFirst(EphemeralPorts& ports, Protocol protocol, uint32_t remote, uint16_t port) {
  return ports.Choose(protocol, kLocal, remote, port, [](uint16_t) { return true; });
}

// The keyed hash is SipHash-2-4 itself: its authors' test vector (key 00..0f,
// message 00..0e) and the last byte of a partial word.
TEST(SipHashTest, MatchesTheReferenceVector) {
  uint8_t keyBytes[16], message[15];
  for (int i = 0; i < 16; ++i) keyBytes[i] = static_cast<uint8_t>(i);
  for (int i = 0; i < 15; ++i) message[i] = static_cast<uint8_t>(i);
  uint64_t key[2] = {0, 0};
  for (int i = 7; i >= 0; --i) key[0] = (key[0] << 8) | keyBytes[i];
  for (int i = 15; i >= 8; --i) key[1] = (key[1] << 8) | keyBytes[i];
  EXPECT_EQ(kestrel_siphash24(key, message, 15), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(kestrel_siphash24(key, message, 0), 0x726fdb47dd0e0e31ULL);
}

TEST(EphemeralPortsTest, EveryPortOfTheRangeIsOfferedOnceBeforeGivingUp) {
  EphemeralPorts ports(std::array<uint8_t, EphemeralPorts::kSecretSize>{});
  std::set<uint16_t> offered;
  size_t calls = 0;
  EXPECT_EQ(ports.Choose(Protocol::kTcp, kLocal, kRemote, 80,
                         [&](uint16_t p) {
                           ++calls;
                           offered.insert(p);
                           return false;
                         }),
            0);
  EXPECT_EQ(calls, 16384u);
  ASSERT_EQ(offered.size(), 16384u);
  EXPECT_EQ(*offered.begin(), EphemeralPorts::kFirst);
  EXPECT_EQ(*offered.rbegin(), EphemeralPorts::kLast);
}

TEST(EphemeralPortsTest, PeersStartAtUnrelatedPortsThatTheSecretDecides) {
  std::array<uint8_t, EphemeralPorts::kSecretSize> secret{};
  EphemeralPorts a(secret);
  secret[0] = 1;
  EphemeralPorts b(secret);
  // One peer: one port after the other, passing over ports in use.
  const uint16_t first = TakeFirst(a, Protocol::kTcp, kRemote, 80);
  const uint16_t busy = first == EphemeralPorts::kLast ? EphemeralPorts::kFirst : first + 1;
  const uint16_t second = a.Choose(Protocol::kTcp, kLocal, kRemote, 80,
                                   [&](uint16_t p) { return p != busy; });
  EXPECT_NE(second, busy);
  EXPECT_EQ(second, busy == EphemeralPorts::kLast ? EphemeralPorts::kFirst : busy + 1);

  // Other peers, protocols and secrets: no sequence to be read off. (Any
  // two of these coincide or follow each other by chance with a probability
  // of about one in 8,000.)
  const uint16_t others[] = {
      TakeFirst(a, Protocol::kTcp, kRemote, 443),   TakeFirst(a, Protocol::kTcp, kRemote + 1, 80),
      TakeFirst(a, Protocol::kUdp, kRemote, 80),    TakeFirst(b, Protocol::kTcp, kRemote, 80),
  };
  int nearby = 0;
  for (uint16_t o : others) nearby += (o >= first - 1 && o <= second + 1) ? 1 : 0;
  EXPECT_LE(nearby, 1);
}

}  // namespace
}  // namespace kestrel::netstack
