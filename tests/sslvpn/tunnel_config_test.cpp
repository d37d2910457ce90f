/*
 * Feeds hand-built configuration messages to parseTunnelConfig and checks either the decoded
 * fields or the exact error text. Tests start from one small valid message and change the fields
 * they care about, so the builder keeps the rest, including the declared length, consistent. Where
 * a message breaks two rules, the expected text also fixes which check comes first. The later
 * tests cover mask and route decoding, the name at offset 540, ownership of the result and random
 * input.
 */
#include "sslvpn/tunnel_config.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

namespace kestrel::sslvpn {
namespace {

using Bytes = std::vector<uint8_t>;
using Quad = std::array<uint8_t, 4>;

// Builds configuration messages field by field. It starts as the smallest
// valid message: 198.18.0.2/24, gateway 198.18.0.1, DNS 198.18.0.53 and
// 0.0.0.0, no routes; the declared length follows the size unless set.
class Msg {
 public:
  // The fixed part is 28 bytes, big-endian: type at 0, length at 2, address at 4, mask at 8,
  // gateway at 12, DNS at 16 and 20, route count at 24. Routes follow from 28.
  Msg() : b_(28) {
    Type(0x0201);
    Put(4, {198, 18, 0, 2}).Put(8, {255, 255, 255, 0}).Put(12, {198, 18, 0, 1});
    Put(16, {198, 18, 0, 53}).Put(20, {0, 0, 0, 0}).Count(0);
  }
  Msg& Type(uint16_t t) { return Put16(0, t); }
  // Pins the length field: Build then leaves it alone, even if the size changes afterwards. A flag
  // records this, so any value can be declared, 0 included.
  Msg& Declared(uint16_t n) {
    declaredSet_ = true;
    return Put16(2, n);
  }
  Msg& Mask(Quad m) { return Put(8, m); }
  // Writes the count field only and adds no routes, which lets a test announce more routes than
  // the message holds.
  Msg& Count(uint32_t n) {
    return Put(24, {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  }
  // Cuts the message or extends it with zeros. Put and Count never grow the buffer, so fields near
  // the end must be set before shrinking: Count after Size(27) would write past the end.
  Msg& Size(size_t n) {
    b_.resize(n);
    return *this;
  }
  // Appends route i at its place, growing the message as needed.
  Msg& Route(size_t i, Quad addr, Quad mask) {
    // A route is 8 bytes, address then mask: route 2 starts at 44 and needs 52 bytes in all. An
    // index that already exists is overwritten in place, and the count field stays as it was.
    const size_t off = 28 + 8 * i;
    if (b_.size() < off + 8) b_.resize(off + 8);
    return Put(off, addr).Put(off + 4, mask);
  }
  // Needs off + 4 bytes to be there already; Route and PutBytes resize first for this reason.
  Msg& Put(size_t off, Quad q) {
    for (size_t i = 0; i < 4; ++i) b_[off + i] = q[i];
    return *this;
  }
  // Any gap before `off` is filled with zeros, and the message ends with the last byte of `s`
  // unless it was longer before, so no terminator follows by itself.
  Msg& PutBytes(size_t off, const std::string& s) {
    if (b_.size() < off + s.size()) b_.resize(off + s.size());
    std::copy(s.begin(), s.end(), b_.begin() + static_cast<ptrdiff_t>(off));
    return *this;
  }
  // Works on a copy, so the builder can be changed and built again. The length leaves out the
  // first 4 bytes: 28 bytes declare 24.
  Bytes Build() const {
    Bytes out = b_;
    // Messages under 4 bytes have no complete length field to fill in.
    if (!declaredSet_ && out.size() >= 4) {
      const size_t n = out.size() - 4;
      out[2] = uint8_t(n >> 8);
      out[3] = uint8_t(n);
    }
    return out;
  }

 private:
  Msg& Put16(size_t off, uint16_t v) {
    b_[off] = uint8_t(v >> 8);
    b_[off + 1] = uint8_t(v);
    return *this;
  }
  Bytes b_;
  bool declaredSet_ = false;
};

// Route i is 10.i.0.0, all with the same mask, and the count matches. The default mask is valid,
// so a test that passes its own mask changes only that.
Msg WithRoutes(size_t n, Quad mask = {255, 255, 255, 0}) {
  Msg m;
  m.Count(static_cast<uint32_t>(n));
  for (size_t i = 0; i < n; ++i) m.Route(i, {10, uint8_t(i), 0, 0}, mask);
  return m;
}

std::string Ip(Quad q) { return IPAddr::V4(q).ToString(); }

struct ErrorCase {
  const char* name;
  Bytes message;
  std::string error;
};

TEST(TunnelConfigTest, RejectsBadMessagesWithTheFirstFailingCheck) {
  const ErrorCase cases[] = {
      {"empty", {}, "tunnel config too short: 0"},
      {"27 bytes, before the type is looked at", Msg().Type(0x0101).Size(27).Build(),
       "tunnel config too short: 27"},
      {"request type", Msg().Type(0x0101).Build(), "unexpected tunnel config type 0x0101"},
      {"zero type before a bad length", Msg().Type(0).Declared(99).Build(),
       "unexpected tunnel config type 0x0000"},
      {"declared 30 on 32 bytes", Msg().Size(32).Declared(30).Build(),
       "tunnel config length mismatch: declared=30 actual=28"},
      {"declared 65535 on 28 bytes", Msg().Declared(65535).Build(),
       "tunnel config length mismatch: declared=65535 actual=24"},
      {"mask with a hole", Msg().Mask({255, 255, 0, 255}).Build(),
       "invalid IPv4 mask 255.255.0.255"},
      {"mask with a gap byte", Msg().Mask({255, 0, 255, 0}).Build(),
       "invalid IPv4 mask 255.0.255.0"},
      {"mask with a low bit", Msg().Mask({255, 255, 255, 1}).Build(),
       "invalid IPv4 mask 255.255.255.1"},
      {"mask not from the top bit", Msg().Mask({127, 0, 0, 0}).Build(),
       "invalid IPv4 mask 127.0.0.0"},
      {"bad mask before a bad count", Msg().Mask({0, 0, 0, 1}).Count(101).Build(),
       "invalid IPv4 mask 0.0.0.1"},
      {"101 routes", WithRoutes(101).Build(), "route count 101 exceeds limit 100"},
      {"count 2^31", Msg().Count(0x80000000u).Build(), "route count 2147483648 exceeds limit 100"},
      {"count 2^32-1", Msg().Count(0xffffffffu).Build(),
       "route count 4294967295 exceeds limit 100"},
      {"2 routes in 40 bytes", Msg().Count(2).Size(40).Build(),
       "route table truncated: count=2 payload=36"},
      {"100 routes one byte short", WithRoutes(100).Size(827).Build(),
       "route table truncated: count=100 payload=823"},
      {"first route's mask", WithRoutes(1, {0, 255, 255, 255}).Build(),
       "route 0 has invalid mask 0.255.255.255"},
      {"third route's mask",
       WithRoutes(4).Route(2, {10, 2, 0, 0}, {255, 0, 0, 255}).Route(3, {1, 1, 1, 1}, {1, 1, 1, 1})
           .Build(),
       "route 2 has invalid mask 255.0.0.255"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TunnelConfig> r = parseTunnelConfig(c.message);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(TunnelConfigTest, DecodesTheSmallestMessage) {
  const Bytes msg = Msg().Put(20, {0, 0, 0, 0}).Build();
  Result<TunnelConfig> r = parseTunnelConfig(msg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const TunnelConfig& c = *r;
  EXPECT_EQ(c.VirtualIP.ToString(), "198.18.0.2");
  EXPECT_TRUE(c.VirtualIP.IsV4());
  EXPECT_EQ(c.PrefixLen, 24);
  EXPECT_EQ(c.Gateway.ToString(), "198.18.0.1");
  ASSERT_EQ(c.DNS.size(), 2u);
  EXPECT_EQ(c.DNS[0].ToString(), "198.18.0.53");
  EXPECT_EQ(c.DNS[1].ToString(), "0.0.0.0");
  EXPECT_TRUE(c.Routes.empty());
  EXPECT_EQ(c.Name, "");
  // Raw holds the whole message, with the type and length bytes in front.
  EXPECT_EQ(c.Raw, msg);
}

TEST(TunnelConfigTest, KeepsAllZeroDnsEntriesAndUnmaskedAddress) {
  const Bytes msg = Msg().Put(4, {10, 9, 8, 7}).Put(16, {0, 0, 0, 0}).Build();
  Result<TunnelConfig> r = parseTunnelConfig(msg);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->VirtualIP.ToString(), "10.9.8.7");
  ASSERT_EQ(r->DNS.size(), 2u);
  EXPECT_EQ(r->DNS[0].ToString(), "0.0.0.0");
  EXPECT_EQ(r->DNS[1].ToString(), "0.0.0.0");
}

TEST(TunnelConfigTest, ContiguousMasksGivePrefixLengths) {
  const struct {
    Quad mask;
    int bits;
  } cases[] = {
      {{0, 0, 0, 0}, 0},          {{128, 0, 0, 0}, 1},         {{255, 0, 0, 0}, 8},
      {{255, 255, 254, 0}, 23},   {{255, 255, 255, 0}, 24},    {{255, 255, 255, 254}, 31},
      {{255, 255, 255, 255}, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Ip(c.mask));
    Result<TunnelConfig> vip = parseTunnelConfig(Msg().Mask(c.mask).Build());
    ASSERT_TRUE(vip.ok()) << vip.error().message();
    EXPECT_EQ(vip->PrefixLen, c.bits);
    Result<TunnelConfig> route = parseTunnelConfig(WithRoutes(1, c.mask).Build());
    ASSERT_TRUE(route.ok()) << route.error().message();
    EXPECT_EQ(route->Routes.at(0).bits, c.bits);
  }
}

TEST(TunnelConfigTest, NormalisesRoutesInOrderKeepingDuplicates) {
  const Bytes msg = Msg()
                        .Count(4)
                        .Route(0, {10, 1, 2, 3}, {255, 255, 0, 0})
                        .Route(1, {192, 168, 7, 9}, {255, 255, 255, 255})
                        .Route(2, {203, 0, 113, 77}, {0, 0, 0, 0})
                        .Route(3, {10, 1, 99, 99}, {255, 255, 0, 0})
                        .Build();
  Result<TunnelConfig> r = parseTunnelConfig(msg);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::vector<std::string> got;
  for (const auto& p : r->Routes) got.push_back(p.ToString());
  EXPECT_EQ(got, (std::vector<std::string>{"10.1.0.0/16", "192.168.7.9/32", "0.0.0.0/0",
                                           "10.1.0.0/16"}));
}

TEST(TunnelConfigTest, RouteTableSizes) {
  // 100 routes exactly fill 828 bytes; 2 routes need 44.
  Result<TunnelConfig> hundred = parseTunnelConfig(WithRoutes(100).Build());
  ASSERT_TRUE(hundred.ok()) << hundred.error().message();
  ASSERT_EQ(hundred->Routes.size(), 100u);
  EXPECT_EQ(hundred->Routes[99].ToString(), "10.99.0.0/24");
  Result<TunnelConfig> two = parseTunnelConfig(Msg().Count(2).Size(44).Build());
  ASSERT_TRUE(two.ok()) << two.error().message();
  EXPECT_EQ(two->Routes.size(), 2u);
}

TEST(TunnelConfigTest, ReadsTheNameAtItsFixedOffset) {
  const std::string n256(256, 'n');
  // The name runs from 540 to the first zero byte or the end of the message. Above 256 bytes it is
  // dropped whole, neither cut to 256 nor reported as an error. Strings with an inner zero are
  // built with an explicit length, since a plain literal would stop there.
  const struct {
    const char* name;
    Bytes message;
    std::string want;
  } cases[] = {
      {"540 bytes have no name", Msg().Size(540).Build(), ""},
      {"five letters to the end", Msg().PutBytes(540, "kilns").Build(), "kilns"},
      {"zero byte ends it", Msg().PutBytes(540, std::string("kil\0s", 5)).Build(), "kil"},
      {"zero byte first", Msg().PutBytes(540, std::string("\0abc", 4)).Build(), ""},
      {"256 bytes to the end", Msg().PutBytes(540, n256).Build(), n256},
      {"256 bytes then zero", Msg().PutBytes(540, n256 + '\0' + "tail").Build(), n256},
      {"257 bytes are ignored", Msg().PutBytes(540, n256 + "n").Build(), ""},
      {"257 bytes then zero are ignored", Msg().PutBytes(540, n256 + "n" + '\0').Build(), ""},
      {"bytes before 540 are ignored", Msg().PutBytes(100, "junk").PutBytes(540, "ok").Build(),
       "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TunnelConfig> r = parseTunnelConfig(c.message);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Name, c.want);
  }
}

TEST(TunnelConfigTest, NameOverlapsALongRouteTable) {
  // With 70 routes the table runs to offset 588; routes 64..69 are read as
  // route entries and as the name at the same time.
  Msg m = WithRoutes(70);
  // Route 64 starts at 28 + 8 * 64 = 540, exactly the name's offset. Letters and 0xff masks
  // contain no zero byte, so the name runs to the end: 588 - 540 = 48 bytes.
  for (size_t i = 64; i < 70; ++i) {
    m.Route(i, {'r', 'o', 'u', uint8_t('a' + i - 64)}, {255, 255, 255, 255});
  }
  Result<TunnelConfig> r = parseTunnelConfig(m.Build());
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->Routes.size(), 70u);
  EXPECT_EQ(r->Routes[64].ToString(), "114.111.117.97/32");
  ASSERT_EQ(r->Name.size(), 48u);
  // The fifth byte is the first mask byte of route 64; the name is taken as raw bytes, valid text
  // or not.
  EXPECT_EQ(r->Name.substr(0, 5), "roua\xff");
}

TEST(TunnelConfigTest, RawIsAPrivateCopy) {
  Bytes msg = Msg().PutBytes(540, "name").Build();
  const Bytes original = msg;
  Result<TunnelConfig> r = parseTunnelConfig(msg);
  ASSERT_TRUE(r.ok());
  // If Raw or Name still pointed into the input, they would now read as 0xee bytes. The comparison
  // needs `original` because `msg` itself is gone.
  std::fill(msg.begin(), msg.end(), 0xee);
  EXPECT_EQ(r->Raw, original);
  EXPECT_EQ(r->Name, "name");
}

TEST(TunnelConfigTest, SurvivesArbitraryBytes) {
  // Random bodies behind a valid type and declared length, at every size up
  // to past the name offset: decoding may fail but never reads out of bounds.
  std::mt19937 rng(7);
  // The fixed seed makes a failure repeatable. Round 0 is random throughout and mostly stops at
  // the first mask; rounds 1 and 2 each repair more fields to get deeper into the decoder.
  for (size_t size = 28; size < 700; ++size) {
    for (int round = 0; round < 3; ++round) {
      Bytes b = Msg().Size(size).Build();
      // Starts at 4 to keep the type and length that Build wrote.
      for (size_t i = 4; i < size; ++i) b[i] = static_cast<uint8_t>(rng());
      if (round > 0) {  // a valid mask and a small count, so the route loop runs
        b[8] = b[9] = b[10] = 255;
        b[11] = 0;
        b[24] = b[25] = b[26] = 0;
        // Gives 0 to 100, within the limit, but often more routes than a short message can hold,
        // so the truncation check is exercised too.
        b[27] = static_cast<uint8_t>(rng() % 101);
      }
      if (round > 1) {  // valid route masks, so decoding reaches the name
        // Route i has its mask at 28 + 8 * i + 4, hence the start at 32 and the step of 8. The
        // bound skips a mask that does not fit whole.
        for (size_t off = 32; off + 4 <= size; off += 8) {
          for (size_t i = 0; i < 4; ++i) b[off + i] = 255;
        }
      }
      Result<TunnelConfig> r = parseTunnelConfig(b);
      if (r.ok()) {
        EXPECT_LE(r->Routes.size(), 100u);
        EXPECT_LE(r->Name.size(), 256u);
      }
    }
  }
}

}  // namespace
}  // namespace kestrel::sslvpn
