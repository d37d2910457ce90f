// Tests of the simulator's DNS answers: known names, unknown names, other
// types, truncation, and malformed queries that must never be misread.
#include "gateway_sim/private_network/dns_server.h"

#include <gtest/gtest.h>

#include <random>

#include "raw_peer.h"

namespace kestrel::sim {
namespace {

using testing::BuildDnsQuery;
using testing::Ip;
using testing::ParseDnsReply;

// Every test hands raw message bytes straight to AnswerDnsQuery, so no socket takes part, and all
// but the random test read the result back with ParseDnsReply. The third argument caps the size of
// the reply, and the fourth forces truncation. Expected addresses come from the default records of
// PrivateNetworkOptions, so a change to those defaults must be matched in the tables below.
const std::vector<DnsRecord> kRecords = PrivateNetworkOptions().dnsRecords;

// An rcode of 0 with no addresses means the name exists but has nothing of the asked type, while 3
// means the name itself is unknown.
struct AnswerCase {
  const char* label;
  std::string name;
  uint16_t qtype;
  int rcode;
  std::vector<uint32_t> addresses;
};

TEST(DnsServerTest, AnswersFromTable) {
  const AnswerCase cases[] = {
      {"one address", "intranet.example", 1, 0, {Ip(198, 18, 0, 10)}},
      {"case-insensitive", "WWW.Intranet.EXAMPLE", 1, 0, {Ip(198, 18, 0, 10)}},
      {"two addresses in order", "multi.intranet.example", 1, 0,
       {Ip(198, 18, 0, 11), Ip(198, 18, 0, 10)}},
      {"ANY gives the A records", "intranet.example", 255, 0, {Ip(198, 18, 0, 10)}},
      {"AAAA of a known name: no data", "intranet.example", 28, 0, {}},
      {"unknown name", "nowhere.intranet.example", 1, 3, {}},
      {"parent of a known name", "example", 1, 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> q = BuildDnsQuery(0x1234, c.name, c.qtype);
    std::vector<uint8_t> reply = AnswerDnsQuery(q, kRecords, kDnsUdpLimit, false);
    auto r = ParseDnsReply(reply);
    // Ends the whole test, not just this case, because the lines below dereference r.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->id, 0x1234);
    EXPECT_TRUE(r->flags & 0x8000);  // a reply
    EXPECT_TRUE(r->flags & 0x0100);  // recursion desired, copied
    EXPECT_FALSE(r->truncated);
    EXPECT_EQ(r->rcode, c.rcode);
    // The vectors are compared in order, so the two-address case also fails if .10 comes before
    // .11.
    EXPECT_EQ(r->addresses, c.addresses);
    // The question comes back unchanged.
    ASSERT_GE(reply.size(), q.size());
    EXPECT_TRUE(std::equal(q.begin() + 12, q.end(), reply.begin() + 12));
  }
}

TEST(DnsServerTest, TruncatesOnRequestAndWhenTooLong) {
  std::vector<uint8_t> q = BuildDnsQuery(7, "multi.intranet.example");
  // The same name fits within this limit in the test above, so only the last argument can cause
  // the truncation here.
  auto r = ParseDnsReply(AnswerDnsQuery(q, kRecords, kDnsUdpLimit, true));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->addresses.empty());

  // 40 addresses need 640 bytes of answers: too long for UDP, fine for TCP.
  DnsRecord big{"big.example", {}};
  // Each answer takes 16 bytes: 2 for a pointer to the name, 2 for type, 2 for class, 4 for
  // lifetime, 2 for length and 4 for the address.
  for (uint8_t i = 0; i < 40; ++i) big.addresses.push_back(IPAddr::V4({198, 18, 1, i}));
  std::vector<uint8_t> qb = BuildDnsQuery(8, "big.example");
  r = ParseDnsReply(AnswerDnsQuery(qb, {big}, kDnsUdpLimit, false));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated);
  EXPECT_TRUE(r->addresses.empty());
  // 65535 is the largest message that the 2-byte length prefix of DNS over TCP can announce.
  r = ParseDnsReply(AnswerDnsQuery(qb, {big}, 65535, false));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->truncated);
  EXPECT_EQ(r->addresses.size(), 40u);
}

TEST(DnsServerTest, MalformedQueries) {
  std::vector<uint8_t> good = BuildDnsQuery(9, "intranet.example");
  // Works on a fresh copy each time, so one case's damage never leaks into the next.
  auto with = [&](auto change) {
    std::vector<uint8_t> q = good;
    change(q);
    return q;
  };
  struct Case {
    const char* label;
    std::vector<uint8_t> query;
    int rcode;  // -1: no reply at all
  };
  // Byte 2 holds the reply bit (0x80) and the opcode from bit 3 up, so 0x10 is opcode 2; byte 5 is
  // the low half of the question count. Byte 12 is the first label's length, normally 8 for
  // "intranet". Set to 60, it would reach offset 73 of a 34-byte query.
  const Case cases[] = {
      {"empty", {}, -1},
      {"shorter than a header", std::vector<uint8_t>(good.begin(), good.begin() + 11), -1},
      {"a reply, not a query", with([](auto& q) { q[2] |= 0x80; }), -1},
      {"opcode 2 (status)", with([](auto& q) { q[2] |= 0x10; }), 4},
      {"two questions", with([](auto& q) { q[5] = 2; }), 1},
      {"no question", with([](auto& q) { q[5] = 0; }), 1},
      {"name runs past the end", with([](auto& q) { q[12] = 60; }), 1},
      {"compression pointer", with([](auto& q) { q[12] = 0xC0; }), 1},
      {"type and class cut off",
       with([](auto& q) { q.resize(q.size() > 3 ? q.size() - 3 : 0); }), 1},
      {"class CHAOS", with([](auto& q) { q.back() = 3; }), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<uint8_t> reply = AnswerDnsQuery(c.query, kRecords, kDnsUdpLimit, false);
    if (c.rcode < 0) {
      EXPECT_TRUE(reply.empty());
      continue;
    }
    auto r = ParseDnsReply(reply);
    ASSERT_TRUE(r);
    // Even a refusal carries the query's id, which is how a client matches it to its question.
    EXPECT_EQ(r->id, 9);
    EXPECT_EQ(r->rcode, c.rcode);
    EXPECT_TRUE(r->addresses.empty());
  }

  // A name longer than 255 bytes is refused even though each label is valid.
  std::string longName;
  // Each round adds a 60-byte label, under the limit of 63. On the wire that makes 5 × 61 + 8 + 1
  // = 314 bytes.
  for (int i = 0; i < 5; ++i) longName.append(60, 'a').append(".");
  longName += "example";
  auto r = ParseDnsReply(AnswerDnsQuery(BuildDnsQuery(3, longName), kRecords, 512, false));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rcode, 1);
}

TEST(DnsServerTest, RandomBytesNeverCrash) {
  // The fixed seed gives the same sequence on every run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::vector<uint8_t> good = BuildDnsQuery(1, "www.intranet.example");
  for (int i = 0; i < 20000; ++i) {
    std::vector<uint8_t> q = good;
    // Flip a few bytes and sometimes cut the message short.
    for (int k = 0; k < 3; ++k) q[rng() % q.size()] = static_cast<uint8_t>(rng());
    // The remainder is below the current size, so this always shortens the message, possibly to
    // nothing.
    if (rng() % 4 == 0) q.resize(rng() % q.size());
    std::vector<uint8_t> reply = AnswerDnsQuery(q, kRecords, kDnsUdpLimit, false);
    // Changed bytes may still form a valid query, so no particular rcode can be expected, only a
    // bounded size.
    EXPECT_LE(reply.size(), kDnsUdpLimit);
  }
}

}  // namespace
}  // namespace kestrel::sim
