// Fuzz target: the gateway simulator's DNS server on arbitrary query
// messages. Byte 0 picks the reply size limit and the truncation knob.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "gateway_sim/private_network/dns_server.h"

using namespace kestrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::vector<sim::DnsRecord> records = [] {
    std::vector<sim::DnsRecord> r = {
        {"web.test", {IPAddr::V4({198, 18, 0, 10})}},
        {"dual.test", {IPAddr::V4({198, 18, 0, 11}), IPAddr::V4({198, 18, 0, 12})}},
        {"v6only.test", {*ParseIP("2001:db8::1")}},
        {"many.test", {}},
    };
    for (uint32_t i = 0; i < 100; ++i) r[3].addresses.push_back(IPAddr::V4(0xC6120100u + i));
    return r;
  }();
  const size_t maxSize = (data[0] & 1) ? sim::kDnsUdpLimit : 65535;
  const bool truncate = (data[0] & 2) != 0;
  const std::span<const uint8_t> query(data + 1, size - 1);
  const std::vector<uint8_t> reply = sim::AnswerDnsQuery(query, records, maxSize, truncate);
  if (reply.empty()) return 0;
  KESTREL_FUZZ_CHECK(reply.size() >= 12 && query.size() >= 12);
  KESTREL_FUZZ_CHECK(reply[0] == query[0] && reply[1] == query[1]);
  KESTREL_FUZZ_CHECK((reply[2] & 0x80) != 0);  // QR: a reply
  // A reply over the limit is only ever the header and the question.
  if (reply.size() > maxSize) KESTREL_FUZZ_CHECK(reply.size() <= query.size());
  return 0;
}
