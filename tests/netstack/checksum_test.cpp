// Tests of the Internet checksum that lwIP uses (lwip_port/checksum.c):
// against a plain RFC 1071 sum, alone and through lwIP's chained-buffer sum.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

// lwIP after the system headers: <netinet/tcp.h> has its own TCP_MSS.
#include "lwip/inet_chksum.h"
#include "lwip/pbuf.h"

namespace {

// RFC 1071 word by word: big-endian 16-bit words, a last odd byte padded
// with zero; returned as the two bytes would read from memory.
uint16_t ReferenceSum(const uint8_t* p, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
  if (len % 2) sum += uint32_t(p[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint8_t bytes[2] = {uint8_t(sum >> 8), uint8_t(sum)};
  uint16_t out;
  std::memcpy(&out, bytes, 2);
  return out;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(ChecksumTest, MatchesRfc1071AtEveryLengthAndAlignment) {
  // The example of RFC 1071 section 3: the sum is dd f2.
  const uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  const uint8_t want[2] = {0xdd, 0xf2};
  uint16_t got = kestrel_lwip_chksum(example, sizeof example);
  EXPECT_EQ(std::memcmp(&got, want, 2), 0);

  const std::vector<uint8_t> data = RandomBytes(1600, 1);
  for (size_t offset = 0; offset < 8; ++offset) {
    for (size_t len = 0; len <= 300; ++len) {
      ASSERT_EQ(kestrel_lwip_chksum(data.data() + offset, int(len)),
                ReferenceSum(data.data() + offset, len))
          << "offset " << offset << " length " << len;
    }
    const size_t len = data.size() - offset;
    EXPECT_EQ(kestrel_lwip_chksum(data.data() + offset, int(len)),
              ReferenceSum(data.data() + offset, len));
  }
  // Carries from many large words fold back in.
  const std::vector<uint8_t> ones(1500, 0xff);
  EXPECT_EQ(kestrel_lwip_chksum(ones.data(), 1500), ReferenceSum(ones.data(), 1500));
}

TEST(ChecksumTest, LwipSumsChainedBuffersOfOddSizes) {
  const std::vector<uint8_t> data = RandomBytes(1460, 2);
  // A segment split into pieces of odd and even sizes, as received data may be.
  const size_t cuts[] = {1, 7, 64, 3, 600, 5};
  pbuf* head = nullptr;
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = i < std::size(cuts) ? cuts[i] : data.size() - at;
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(n), PBUF_RAM);
    ASSERT_NE(p, nullptr);
    std::memcpy(p->payload, data.data() + at, n);
    at += n;
    if (head) {
      pbuf_cat(head, p);
    } else {
      head = p;
    }
  }
  EXPECT_EQ(inet_chksum_pbuf(head), static_cast<u16_t>(~ReferenceSum(data.data(), data.size())));
  pbuf_free(head);
}

}  // namespace
