// Tests of the simulator's command-line flags for the private network.
#include <gtest/gtest.h>

#include "gateway_sim/sim_options.h"

namespace kestrel::sim {
namespace {

// Argument lists go through ParseSimArgs without starting a simulator. The first test follows
// accepted values into options.network, and the second checks that each bad list yields an error.
TEST(NetworkFlagsTest, SetTheNetworkOptions) {
  auto parsed = ParseSimArgs({"-dns-truncate", "-large-size", "1000", "-dns-name",
                              "intranet.example=10.0.0.1,10.0.0.2", "-dns-name=new.example=10.0.0.3",
                              "-dns-name", "nodata.example="});
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  const PrivateNetworkOptions& n = parsed->options.network;
  EXPECT_TRUE(n.dnsTruncateUdp);
  EXPECT_EQ(n.httpLargeSize, 1000u);
  // Returns a pointer into the parsed records, or null when the name is absent, so the lookups are
  // asserted before they are dereferenced.
  auto find = [&](const std::string& name) -> const DnsRecord* {
    for (const auto& r : n.dnsRecords) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  // A name given again replaces its default records; a new name is added.
  ASSERT_TRUE(find("intranet.example"));
  EXPECT_EQ(find("intranet.example")->addresses,
            (std::vector<IPAddr>{IPAddr::V4({10, 0, 0, 1}), IPAddr::V4({10, 0, 0, 2})}));
  ASSERT_TRUE(find("new.example"));
  ASSERT_TRUE(find("nodata.example"));
  // An empty list after the equals sign still creates a record, so the name is known but has no
  // addresses.
  EXPECT_TRUE(find("nodata.example")->addresses.empty());
  EXPECT_TRUE(find("multi.intranet.example"));
}

TEST(NetworkFlagsTest, RefusesBadValues) {
  // The first list spells out its type because the loop cannot deduce one from bare braces. The
  // values lack an equals sign, lack a name, give an IPv6 address, end in a comma and go below
  // zero.
  for (std::vector<std::string> args : {std::vector<std::string>{"-dns-name", "x.example"},
                                        {"-dns-name", "=10.0.0.1"},
                                        {"-dns-name", "x.example=::1"},
                                        {"-dns-name", "x.example=10.0.0.1,"},
                                        {"-large-size", "-1"}}) {
    EXPECT_FALSE(ParseSimArgs(args).ok()) << args[1];
  }
}

}  // namespace
}  // namespace kestrel::sim
