// Implements the thinning of bare TCP acknowledgements in an outbound batch.
#include "netstack/ack_thinning.h"

#include "base/big_endian.h"

namespace kestrel::netstack {
namespace {

constexpr uint8_t kTcpProtocol = 6;
constexpr uint8_t kAckFlag = 0x10;
constexpr uint8_t kOptionEnd = 0, kOptionNop = 1, kOptionSack = 5;

// Sequence-space comparison: `a` is after `b`.
bool After(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }

}  // namespace

// A 20-byte IPv4 header, a TCP header whose only option is at most one SACK
// option (NOPs and the end marker aside), no payload and no flag but ACK.
bool AckThinner::Parse(const std::vector<uint8_t>& p, AckInfo& info) {
  if (p.size() < 40 || p[0] != 0x45 || LoadBE16(&p[2]) != p.size() ||
      (p[6] & 0x3F) != 0 || p[7] != 0 ||  // neither MF nor a fragment offset
      p[9] != kTcpProtocol || p[33] != kAckFlag || 20 + 4 * (size_t{p[32]} >> 4) != p.size()) {
    return false;
  }
  info.ack = LoadBE32(&p[28]);
  info.blocks = 0;
  bool sack = false;
  for (size_t i = 40; i < p.size();) {
    const uint8_t kind = p[i];
    if (kind == kOptionEnd) break;
    if (kind == kOptionNop) {
      ++i;
      continue;
    }
    if (kind != kOptionSack || sack || i + 1 >= p.size()) return false;
    const size_t len = p[i + 1];
    if (len < 2 || (len - 2) % 8 != 0 || i + len > p.size()) return false;
    sack = true;
    for (size_t at = i + 2; at < i + len; at += 8) {
      info.left[info.blocks] = LoadBE32(&p[at]);
      info.right[info.blocks] = LoadBE32(&p[at + 4]);
      ++info.blocks;  // at most 4: the option space holds no more
    }
    i += len;
  }
  return true;
}

bool AckThinner::Covers(const AckInfo& later, const AckInfo& earlier) {
  if (After(earlier.ack, later.ack)) return false;
  // Without SACK the same number again is a duplicate ACK or a window update.
  if (earlier.ack == later.ack && earlier.blocks == 0 && later.blocks == 0) return false;
  for (uint8_t i = 0; i < earlier.blocks; ++i) {
    if (!After(earlier.right[i], later.ack)) continue;  // acknowledged since
    bool inside = false;
    for (uint8_t j = 0; j < later.blocks && !inside; ++j) {
      inside = !After(later.left[j], earlier.left[i]) && !After(earlier.right[i], later.right[j]);
    }
    if (!inside) return false;
  }
  return true;
}

size_t AckThinner::Thin(std::vector<std::vector<uint8_t>>& batch) {
  // Most writes of an interactive connection carry one packet: nothing to do,
  // and no need to clear the table's buckets.
  if (batch.size() < 2) return 0;
  if (!laterAck_.empty()) laterAck_.clear();
  drop_.assign(batch.size(), false);
  size_t dropped = 0;
  AckInfo info;
  for (size_t i = batch.size(); i-- > 0;) {
    const std::vector<uint8_t>& p = batch[i];
    if (!Parse(p, info)) continue;
    Connection connection{uint64_t{LoadBE32(&p[12])} << 32 | LoadBE32(&p[16]), LoadBE32(&p[20])};
    auto [it, first] = laterAck_.try_emplace(connection, info);
    if (first) continue;
    if (Covers(it->second, info)) {
      drop_[i] = true;
      ++dropped;
    } else if (After(info.ack, it->second.ack)) {
      it->second = info;  // out of order in the batch: keep both, measure against the higher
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
