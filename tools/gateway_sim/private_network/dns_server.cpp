// Answers DNS queries from the simulator's fixed table of names, parsing the
// query defensively: every length is checked against the message before use.
#include "gateway_sim/private_network/dns_server.h"

#include <cctype>
#include <optional>
#include <string>

#include "base/big_endian.h"

namespace kestrel::sim {
namespace {

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeAny = 255;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassAny = 255;

constexpr uint16_t kFlagQr = 0x8000;
constexpr uint16_t kFlagAa = 0x0400;
constexpr uint16_t kFlagTc = 0x0200;
constexpr uint16_t kFlagRd = 0x0100;
constexpr uint16_t kFlagRa = 0x0080;

enum Rcode : uint16_t { kNoError = 0, kFormErr = 1, kNxDomain = 3, kNotImp = 4, kRefused = 5 };

uint16_t Get16(std::span<const uint8_t> m, size_t at) { return LoadBE16(&m[at]); }

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.resize(out.size() + 2);
  StoreBE16(&out[out.size() - 2], v);
}

void Set16(std::vector<uint8_t>& out, size_t at, uint16_t v) { StoreBE16(&out[at], v); }

/// The question's name in wire form, lower-cased, and the offset after it;
/// nothing when the name runs past the message, is too long or compressed.
struct Name {
  std::string wire;
  size_t end = 0;
};
std::optional<Name> ReadName(std::span<const uint8_t> m, size_t at) {
  Name name;
  for (;;) {
    if (at >= m.size()) return std::nullopt;
    uint8_t len = m[at];
    if (len == 0) break;
    // 0xC0 marks a compression pointer and 0x40/0x80 are reserved; a
    // question is the first name of a message, so it has nothing to point to.
    if (len > 63) return std::nullopt;
    if (at + 1 + len > m.size()) return std::nullopt;
    name.wire.push_back(static_cast<char>(len));
    for (size_t i = 0; i < len; ++i) {
      name.wire.push_back(static_cast<char>(std::tolower(m[at + 1 + i])));
    }
    if (name.wire.size() + 1 > 255) return std::nullopt;
    at += 1 + len;
  }
  name.end = at + 1;
  return name;
}

/// A configured name in the same lower-cased wire form (no root label).
std::string WireName(const std::string& text) {
  std::string wire;
  size_t start = 0;
  while (start < text.size()) {
    size_t dot = text.find('.', start);
    if (dot == std::string::npos) dot = text.size();
    size_t len = dot - start;
    if (len > 0 && len <= 63) {
      wire.push_back(static_cast<char>(len));
      for (size_t i = start; i < dot; ++i) {
        wire.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(text[i]))));
      }
    }
    start = dot + 1;
  }
  return wire;
}

/// A reply that carries only a header: for queries whose question we cannot use.
std::vector<uint8_t> HeaderOnly(std::span<const uint8_t> q, Rcode rcode) {
  std::vector<uint8_t> out;
  Put16(out, Get16(q, 0));
  uint16_t flags = Get16(q, 2);
  Put16(out, static_cast<uint16_t>(kFlagQr | (flags & 0x7800) | (flags & kFlagRd) | rcode));
  for (int i = 0; i < 4; ++i) Put16(out, 0);
  return out;
}

}  // namespace

std::vector<uint8_t> AnswerDnsQuery(std::span<const uint8_t> query,
                                    const std::vector<DnsRecord>& records, size_t maxSize,
                                    bool truncate) {
  if (query.size() < 12) return {};
  uint16_t flags = Get16(query, 2);
  if (flags & kFlagQr) return {};  // a reply: answering it could start a loop
  if (((flags >> 11) & 0xF) != 0) return HeaderOnly(query, kNotImp);
  if (Get16(query, 4) != 1) return HeaderOnly(query, kFormErr);

  std::optional<Name> name = ReadName(query, 12);
  if (!name || name->end + 4 > query.size()) return HeaderOnly(query, kFormErr);
  uint16_t qtype = Get16(query, name->end);
  uint16_t qclass = Get16(query, name->end + 2);
  size_t questionEnd = name->end + 4;

  std::vector<uint8_t> out;
  Put16(out, Get16(query, 0));
  Put16(out, 0);  // flags, set below
  Put16(out, 1);  // one question
  Put16(out, 0);  // answers, set below
  Put16(out, 0);
  Put16(out, 0);
  out.insert(out.end(), query.begin() + 12, query.begin() + questionEnd);

  uint16_t replyFlags = kFlagQr | kFlagAa | kFlagRa | (flags & kFlagRd);
  if (truncate) {
    Set16(out, 2, replyFlags | kFlagTc);
    return out;
  }

  Rcode rcode = kNxDomain;
  const DnsRecord* record = nullptr;
  if (qclass != kClassIn && qclass != kClassAny) {
    rcode = kRefused;
  } else {
    for (const DnsRecord& r : records) {
      if (WireName(r.name) == name->wire) {
        record = &r;
        rcode = kNoError;
        break;
      }
    }
  }

  uint16_t answers = 0;
  if (record && (qtype == kTypeA || qtype == kTypeAny)) {
    for (const IPAddr& addr : record->addresses) {
      if (!addr.IsV4() || answers == 0xFFFF) continue;
      Put16(out, 0xC00C);  // the question's name
      Put16(out, kTypeA);
      Put16(out, kClassIn);
      Put16(out, 0);
      Put16(out, 60);  // TTL
      Put16(out, 4);
      auto b = addr.V4Bytes();
      out.insert(out.end(), b.begin(), b.end());
      ++answers;
    }
  }
  if (out.size() > maxSize) {
    out.resize(questionEnd);
    Set16(out, 2, static_cast<uint16_t>(replyFlags | kFlagTc | rcode));
    return out;
  }
  Set16(out, 2, static_cast<uint16_t>(replyFlags | rcode));
  Set16(out, 6, answers);
  return out;
}

}  // namespace kestrel::sim
