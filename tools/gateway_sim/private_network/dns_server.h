// The simulator's DNS answers: one function from a query message to the
// reply message, shared by the UDP and the TCP server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "gateway_sim/private_network/private_network_options.h"

namespace kestrel::sim {

/// Largest classic DNS message over UDP (no EDNS).
inline constexpr size_t kDnsUdpLimit = 512;

/// Builds the reply to one DNS query message. Names in `records` answer A
/// (and ANY) queries with their addresses, other types with no data; unknown
/// names get NXDOMAIN. A reply longer than `maxSize`, or any reply when
/// `truncate` is set, carries only the question and the truncation bit.
/// Malformed questions get FORMERR and other opcodes NOTIMP; a message too
/// short for a header, or one that is itself a reply, gets no answer (empty).
std::vector<uint8_t> AnswerDnsQuery(std::span<const uint8_t> query,
                                    const std::vector<DnsRecord>& records, size_t maxSize,
                                    bool truncate);

}  // namespace kestrel::sim
