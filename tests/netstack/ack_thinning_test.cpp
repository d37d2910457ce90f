// Which packets of an outbound batch the ACK thinning drops, and which it must keep.
#include "netstack/ack_thinning.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "test_util/ipv4_packets.h"

namespace kestrel::netstack {
namespace {

using kestrel::testing::BuildTcp;
using kestrel::testing::SackOption;
using kestrel::testing::Ip;
using kestrel::testing::kAck;
using kestrel::testing::kFin;
using kestrel::testing::kPsh;

constexpr uint32_t kLocal = Ip(10, 0, 0, 2);
constexpr uint32_t kRemote = Ip(10, 0, 0, 9);

std::vector<uint8_t> Ack(uint32_t ack, uint16_t sport = 40000, uint16_t window = 65535) {
  return BuildTcp(kLocal, sport, kRemote, 80, 1, ack, kAck, {}, window);
}

// An ACK with TCP options: `options` padded with NOPs in front to a
// multiple of four bytes.
std::vector<uint8_t> AckWithOptions(uint32_t ack, std::vector<uint8_t> options) {
  while (options.size() % 4 != 0) options.insert(options.begin(), 1);
  std::vector<uint8_t> p = Ack(ack);
  p.insert(p.end(), options.begin(), options.end());
  p[3] = static_cast<uint8_t>(p.size());
  p[32] = static_cast<uint8_t>((20 + options.size()) / 4 << 4);
  return p;
}

// An ACK with one SACK option listing `blocks` (left and right edges).
std::vector<uint8_t> Sack(uint32_t ack, std::vector<std::pair<uint32_t, uint32_t>> blocks) {
  return AckWithOptions(ack, SackOption(blocks));
}

std::vector<uint8_t> Fragment(uint32_t ack) {
  std::vector<uint8_t> p = Ack(ack);
  p[6] |= 0x20;  // more fragments
  return p;
}

struct Case {
  std::string name;
  std::vector<std::vector<uint8_t>> batch;
  std::vector<size_t> kept;  // indices into batch
};

TEST(AckThinning, KeepsWhatTheSenderNeeds) {
  const uint8_t data[] = {'x'};
  std::vector<Case> cases = {
      {"later ACKs supersede earlier ones", {Ack(100), Ack(200), Ack(300)}, {2}},
      {"across sequence wrap", {Ack(0xFFFFFF00u), Ack(0x100)}, {1}},
      {"duplicate ACKs all stay", {Ack(100), Ack(100), Ack(100)}, {0, 1, 2}},
      {"duplicates after a superseded ACK", {Ack(100), Ack(200), Ack(200)}, {1, 2}},
      {"window update with the same number", {Ack(100, 40000, 0), Ack(100)}, {0, 1}},
      {"other connections untouched",
       {Ack(100, 40000), Ack(500, 40001), Ack(200, 40000)}, {1, 2}},
      {"segments with data are never dropped and supersede nothing",
       {BuildTcp(kLocal, 40000, kRemote, 80, 1, 100, kAck | kPsh, data), Ack(200), Ack(250),
        BuildTcp(kLocal, 40000, kRemote, 80, 2, 300, kAck | kPsh, data)},
       {0, 2, 3}},
      {"FIN stays", {BuildTcp(kLocal, 40000, kRemote, 80, 1, 100, kAck | kFin), Ack(200)}, {0, 1}},
      {"SACK blocks beyond a hole fold into the last ACK",
       {Ack(100), Sack(100, {{200, 300}}), Sack(100, {{200, 400}}),
        Sack(100, {{500, 600}, {200, 400}})},
       {3}},
      {"SACK blocks the later ACK has acknowledged",
       {Sack(100, {{200, 300}}), Sack(300, {{400, 500}})}, {1}},
      {"a SACK block the later ACK does not cover stays",
       {Sack(100, {{200, 300}}), Sack(100, {{200, 250}}), Ack(200)}, {0, 1, 2}},
      {"four blocks, each inside the later ones",
       {Sack(100, {{200, 300}, {400, 500}, {600, 700}, {800, 900}}),
        Sack(100, {{150, 950}})},
       {1}},
      {"other TCP options stay", {AckWithOptions(100, {8, 10, 0, 0, 0, 1, 0, 0, 0, 2}), Ack(200)},
       {0, 1}},
      {"a SACK option of a broken length stays",
       {AckWithOptions(100, {5, 7, 0, 0, 0, 0, 0}), Ack(200)}, {0, 1}},
      {"fragments stay", {Fragment(100), Ack(200)}, {0, 1}},
      {"an out-of-order lower ACK stays", {Ack(100), Ack(300), Ack(200)}, {1, 2}},
      {"short and foreign packets pass through", {{0x45, 0}, Ack(100), {0x60, 0, 0}}, {0, 1, 2}},
      {"empty batch", {}, {}},
  };
  AckThinner thinner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> batch = c.batch;
    size_t dropped = thinner.Thin(batch);
    std::vector<std::vector<uint8_t>> want;
    for (size_t i : c.kept) want.push_back(c.batch[i]);
    EXPECT_EQ(batch, want);
    EXPECT_EQ(dropped, c.batch.size() - c.kept.size());
  }
}

}  // namespace
}  // namespace kestrel::netstack
