// Implements the thinning of bare TCP acknowledgements in an outbound batch.
#include "netstack/ack_thinning.h"

#include "base/big_endian.h"

namespace kestrel::netstack {
namespace {

constexpr uint8_t kTcpProtocol = 6;
constexpr uint8_t kAckFlag = 0x10;

// A bare ACK is a 40-byte IPv4+TCP packet with no options, no payload and no
// flag but ACK.
bool IsBareAck(const std::vector<uint8_t>& p) {
  return p.size() == 40 && p[0] == 0x45 && LoadBE16(&p[2]) == 40 &&
         (p[6] & 0x3F) == 0 && p[7] == 0 &&  // neither MF nor a fragment offset
         p[9] == kTcpProtocol && (p[32] >> 4) == 5 && p[33] == kAckFlag;
}

// Sequence-space comparison: `a` is after `b`.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

size_t AckThinner::Thin(std::vector<std::vector<uint8_t>>& batch) {
  // Most writes of an interactive connection carry one packet: nothing to do,
  // and no need to clear the table's buckets.
  if (batch.size() < 2) return 0;
  if (!laterAck_.empty()) laterAck_.clear();
  drop_.assign(batch.size(), false);
  size_t dropped = 0;
  for (size_t i = batch.size(); i-- > 0;) {
    const std::vector<uint8_t>& p = batch[i];
    if (!IsBareAck(p)) continue;
    Connection connection{uint64_t{LoadBE32(&p[12])} << 32 | LoadBE32(&p[16]), LoadBE32(&p[20])};
    uint32_t ack = LoadBE32(&p[28]);
    auto [it, first] = laterAck_.try_emplace(connection, ack);
    if (first) continue;
    if (After(it->second, ack)) {
      drop_[i] = true;
      ++dropped;
    } else if (After(ack, it->second)) {
      it->second = ack;  // out of order in the batch: keep both, remember the higher
    }
  }
  if (dropped == 0) return 0;
  size_t out = 0;
  for (size_t i = 0; i < batch.size(); ++i) {
    if (drop_[i]) continue;
    if (out != i) batch[out] = std::move(batch[i]);  // a self-move would empty it
    ++out;
  }
  batch.resize(out);
  return dropped;
}

}  // namespace kestrel::netstack
