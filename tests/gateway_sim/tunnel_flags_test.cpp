// Tests of the simulator's command-line flags for the packet tunnel, and of
// the configuration message its defaults produce.
#include <gtest/gtest.h>

#include "gateway_sim/sim_options.h"
#include "gateway_sim/tunnel_session.h"

namespace kestrel::sim {
namespace {

using namespace std::chrono_literals;

TEST(TunnelFlagsTest, SetTheTunnelOptions) {
  auto parsed = ParseSimArgs({"-vpn-ip", "10.9.0.7", "-vpn-mask", "255.255.0.0", "-vpn-gateway",
                              "10.9.0.1", "-dns1", "10.9.0.53", "-dns2=10.9.0.54", "-route",
                              "10.1.2.3/16", "-route", "192.0.2.0/255.0.255.0", "-route",
                              "0.0.0.0/0", "-vpn-name", "lab", "-config-type", "0x0200",
                              "-config-length", "23", "-tunnel-silent", "-tunnel-close-early",
                              "-bad-frame", "request", "-close-after-frames", "3",
                              "-close-after", "1.5s", "-delay", "20ms", "-bandwidth", "2.5",
                              "-loss", "1.5", "-upload-loss", "3"});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const TunnelOptions& t = parsed->options.tunnel;
  EXPECT_EQ(t.vpnIP, (TunnelOptions::IPv4{10, 9, 0, 7}));
  EXPECT_EQ(t.vpnMask, (TunnelOptions::IPv4{255, 255, 0, 0}));
  EXPECT_EQ(t.vpnGateway, (TunnelOptions::IPv4{10, 9, 0, 1}));
  EXPECT_EQ(t.dns1, (TunnelOptions::IPv4{10, 9, 0, 53}));
  EXPECT_EQ(t.dns2, (TunnelOptions::IPv4{10, 9, 0, 54}));
  ASSERT_EQ(t.routes.size(), 3u);
  EXPECT_EQ(t.routes[0].addr, (TunnelOptions::IPv4{10, 1, 2, 3}));
  EXPECT_EQ(t.routes[0].mask, (TunnelOptions::IPv4{255, 255, 0, 0}));
  EXPECT_EQ(t.routes[1].mask, (TunnelOptions::IPv4{255, 0, 255, 0}));
  EXPECT_EQ(t.routes[2].mask, (TunnelOptions::IPv4{0, 0, 0, 0}));
  EXPECT_EQ(t.name, "lab");
  EXPECT_EQ(t.configType, 0x0200);
  EXPECT_EQ(t.declaredLength, 23);
  EXPECT_TRUE(t.silent);
  EXPECT_TRUE(t.closeBeforeAnswer);
  EXPECT_EQ(t.badFrame, BadFrame::kRequestType);
  EXPECT_EQ(t.closeAfterFrames, 3u);
  EXPECT_EQ(t.closeAfter, 1500ms);
  EXPECT_EQ(t.link.delay, 20ms);
  EXPECT_EQ(t.link.bandwidthBps, 2'500'000u);
  EXPECT_DOUBLE_EQ(t.link.loss, 0.015);
  // -upload-loss replaces -loss on its direction alone.
  EXPECT_DOUBLE_EQ(t.UploadLink().loss, 0.03);
  EXPECT_DOUBLE_EQ(t.DownloadLink().loss, 0.015);
}

TEST(TunnelFlagsTest, RefusesBadValues) {
  const std::vector<std::vector<std::string>> cases = {
      {"-vpn-ip", "::1"},           {"-vpn-mask", "255.255.0"},  {"-route", "10.0.0.0"},
      {"-route", "10.0.0.0/33"},    {"-route", "10.0.0.0/x"},    {"-config-type", "0x10000"},
      {"-config-type", "zz"},       {"-config-length", "65536"}, {"-bad-frame", "other"},
      {"-close-after-frames", "-1"}, {"-close-after", "-1s"},    {"-delay", "5"},
      {"-bandwidth", "-2"},         {"-bandwidth", "nan"},       {"-loss", "101"},
      {"-download-loss", "-1"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(ParseSimArgs(args).ok()) << args[0] << " " << args[1];
  }
}

TEST(TunnelFlagsTest, DefaultsMakeTheSmallestConfiguration) {
  const std::vector<uint8_t> msg = BuildTunnelConfig({});
  EXPECT_EQ(msg, (std::vector<uint8_t>{0x02, 0x01, 0x00, 0x18, 198, 18, 0, 2, 255, 255, 255, 0,
                                       198, 18, 0, 1, 198, 18, 0, 53, 0, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace kestrel::sim
